/*
 * Turns the worker's JSON report of a KV-cache group size that does not fit into a KvGroupFit, and
 * that value into one sentence for the user. Parsing is all or nothing: one bad field drops the
 * whole report. A parsed value therefore holds no zeros and has at least one head size.
 */
#include "inference/kv_group_fit.h"

#include <limits>

namespace norvix {
namespace {

// Accepts 1 to 4294967295 held as an unsigned JSON integer; 0, negatives, fractions and strings
// give nullopt.
std::optional<std::uint32_t> u32(const nlohmann::json& j) {
  if (!j.is_number_unsigned()) return std::nullopt;
  const auto v = j.get<std::uint64_t>();
  if (v == 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// {64, 128} becomes "64/128".
std::string sizes_text(const std::vector<std::uint32_t>& sizes) {
  std::string out;
  for (const auto s : sizes) out += (out.empty() ? "" : "/") + std::to_string(s);
  return out;
}

}  // namespace

std::optional<KvGroupFit> parse_kv_group_fit(const nlohmann::json& member) {
  if (!member.is_object()) return std::nullopt;
  KvGroupFit fit;
  const auto asked = member.find("asked");
  if (asked == member.end() || !u32(*asked)) return std::nullopt;
  fit.asked = *u32(*asked);
  // An absent and a null "used" both leave the field empty, which the text reports as quantization
  // off. A present but bad value rejects the report instead of passing for "off".
  if (const auto used = member.find("used"); used != member.end() && !used->is_null()) {
    if (!u32(*used)) return std::nullopt;
    fit.used = u32(*used);
  }
  const auto sizes = member.find("head_sizes");
  if (sizes == member.end() || !sizes->is_array() || sizes->empty() || sizes->size() > 8) return std::nullopt;
  for (const auto& s : *sizes) {
    if (!u32(s)) return std::nullopt;
    fit.head_sizes.push_back(*u32(s));
  }
  return fit;
}

std::string kv_group_fit_text(const KvGroupFit& fit, bool english) {
  const std::string asked = std::to_string(fit.asked);
  const std::string heads = sizes_text(fit.head_sizes);
  if (english) {
    const std::string head = "The KV-cache group size " + asked + " does not fit this model's attention head size " +
                             heads + " (MLX needs 32, 64 or 128 dividing it); ";
    return head + (fit.used ? "group size " + std::to_string(*fit.used) + " is used instead."
                            : "KV-cache quantization is off for this model.");
  }
  const std::string head = "KV 缓存量化分组大小 " + asked + " 不适用于该模型的注意力头维度 " + heads +
                           "（MLX 需要能整除它的 32、64 或 128），";
  return head + (fit.used ? "已改用分组大小 " + std::to_string(*fit.used) + "。" : "该模型已关闭 KV 缓存量化。");
}

}  // namespace norvix
