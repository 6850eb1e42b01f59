// KvGroupFit: what the resident worker reports when the KV-cache group size it
// was asked for does not divide the model's attention head size, and the
// group size it uses instead (none: KV-cache quantization is off). Plain
// values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvix {

struct KvGroupFit {
  std::uint32_t asked = 0;
  std::optional<std::uint32_t> used;
  std::vector<std::uint32_t> head_sizes;

  bool operator==(const KvGroupFit&) const = default;
};

// The `kv_fit` member of a load reply ({"asked", "used", "head_sizes"});
// nullopt when it is absent or malformed.
std::optional<KvGroupFit> parse_kv_group_fit(const nlohmann::json& member);

// One sentence for the user, in English or Chinese.
std::string kv_group_fit_text(const KvGroupFit& fit, bool english);

}  // namespace norvix
