// An in-memory business cache for the Hub command tests: entries by domain
// and key dump, with the time to live each store asked for. A test clock
// decides expiry. One test thread uses an instance.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "hub/business_cache.h"

namespace norvix::test {

class MemoryBusinessCache final : public BusinessCache {
 public:
  struct Entry {
    nlohmann::json payload;
    std::chrono::seconds ttl{0};
    std::chrono::seconds stored_at{0};
  };

  Result<std::optional<nlohmann::json>> get(std::string_view domain, const nlohmann::json& key) override {
    auto it = entries.find(id(domain, key));
    if (it == entries.end() || now >= it->second.stored_at + it->second.ttl) return std::optional<nlohmann::json>();
    return std::optional<nlohmann::json>(it->second.payload);
  }
  Status<> put(std::string_view domain, const nlohmann::json& key, const nlohmann::json& payload,
               std::chrono::seconds ttl) override {
    entries[id(domain, key)] = Entry{payload, ttl, now};
    return {};
  }
  const Entry* entry(std::string_view domain, const nlohmann::json& key) const {
    auto it = entries.find(id(domain, key));
    return it == entries.end() ? nullptr : &it->second;
  }

  std::chrono::seconds now{0};
  std::map<std::string, Entry> entries;

 private:
  static std::string id(std::string_view domain, const nlohmann::json& key) {
    return std::string(domain) + "|" + key.dump();
  }
};

}  // namespace norvix::test
