// The get/put interface through which the Hub commands and the model lists
// use the application's business cache. Entries are JSON payloads under a
// domain and a JSON key, each with its time to live.
//
// The switched-off form is the one this build wires in: every read misses and
// every store does nothing. Implementations are safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace norvix {

class BusinessCache {
 public:
  virtual ~BusinessCache() = default;
  // The payload stored under (domain, key) while it lives; nullopt on a miss.
  virtual Result<std::optional<nlohmann::json>> get(std::string_view domain, const nlohmann::json& key) = 0;
  virtual Status<> put(std::string_view domain, const nlohmann::json& key, const nlohmann::json& payload,
                       std::chrono::seconds ttl) = 0;
};

class SwitchedOffBusinessCache final : public BusinessCache {
 public:
  Result<std::optional<nlohmann::json>> get(std::string_view, const nlohmann::json&) override {
    return std::optional<nlohmann::json>();
  }
  Status<> put(std::string_view, const nlohmann::json&, const nlohmann::json&, std::chrono::seconds) override {
    return {};
  }
};

// The process's cache: the switched-off form.
BusinessCache& business_cache();

}  // namespace norvix
