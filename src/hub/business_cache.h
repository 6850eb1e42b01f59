// The get/put interface through which the Hub commands and the model lists
// use the application's business cache. Entries are JSON payloads under a
// domain and a JSON key, each with its time to live.
//
// The process's cache is the disk cache of src/cache (business_cache());
// the switched-off form misses every read and stores nothing. Implementations
// are safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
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

// The process's cache: the disk cache under the platform's cache root.
BusinessCache& business_cache();

// A cached payload that no longer converts to the caller's type.
inline AppError cache_payload_error(std::string_view why) {
  return AppError::internal("解析 L3 缓存载荷失败: " + std::string(why));
}

}  // namespace norvix
