/*
 * Guesses model traits by plain substring search of lower-cased text against constant tables, so a
 * marker must be written in lower case to match. The size and capability lookups stop at the first
 * hit, which makes the order of rules and tables decide the answer. The file-name lookup instead
 * collects every hit and falls back to the default format list when there is none.
 */
#include "engine/model_heuristics.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace norvix {
namespace {

bool has(std::string_view text, std::string_view marker) {
  return text.find(marker) != std::string_view::npos;
}

// One rule of the size label: every marker of `all` and at least one of `any`
// (an empty `any` is satisfied) must occur.
struct SizeRule {
  std::string_view all;
  std::array<std::string_view, 3> any;
  std::string_view label;
};

// Specific rules come before those they overlap: "gpt-oss-120b" also contains "20b" and "oss", so
// it would become "20B" if that rule ran first. Keep the array size equal to the entries: a
// leftover empty rule matches every name and returns an empty label.
constexpr std::array<SizeRule, 13> kSizeRules{{
    {"120b", {}, "120B"},
    {"70b", {}, "70B"},
    {"35b", {"a3b"}, "35B-A3B"},
    {"35b", {}, "35B"},
    {"", {"34b", "33b", "31b"}, "31B~34B"},
    {"", {"26b", "a4b"}, "26B-A4B"},
    {"20b", {"oss"}, "20B"},
    {"", {"13b", "14b"}, "13B"},
    {"9b", {}, "9B"},
    {"7b", {}, "7B"},
    {"3b", {}, "3B"},
    {"0.5b", {}, "0.5B"},
    {"mini", {}, "small"},
}};

// A size larger than the list leaves an empty marker, which is found in every text.
constexpr std::array<std::string_view, 7> kRealtimeMarkers{
    "sam3", "sam-3", "sam2-video", "sam3-video", "realtime-video", "video-segmentation",
    "mask-only"};

constexpr std::array<std::string_view, 17> kVisionChatMarkers{
    "qwen2-vl", "qwen2.5-vl", "qwen-vl",   "qwen3-omni", "qwen3_omni", "omni",
    "llava",    "mllama",     "minicpm-v", "internvl",   "paligemma",  "smolvlm",
    "vision",   "vlm",        "dots-mocr", "moondream",  "cogvlm"};

struct QuantPattern {
  std::string_view pattern;
  std::string_view label;
};

constexpr std::array<QuantPattern, 8> kQuantPatterns{{
    {"mxfp4", "MXFP4"},
    {"nvfp4", "NVFP4"},
    {"q4_k_m", "Q4_K_M"},
    {"q4km", "Q4_K_M"},
    {"q5_k_m", "Q5_K_M"},
    {"q8_0", "Q8_0"},
    {"q6_k", "Q6_K"},
    {"q3_k_m", "Q3_K_M"},
}};

}  // namespace

std::string parameter_size_label(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (const auto& rule : kSizeRules) {
    if (!rule.all.empty() && !has(lower, rule.all)) continue;
    // Unused slots of `any` are empty and would match everything, so they are skipped; only an
    // empty first slot waives the condition.
    const bool any_ok =
        rule.any[0].empty() || std::any_of(rule.any.begin(), rule.any.end(), [&](auto m) {
          return !m.empty() && has(lower, m);
        });
    if (any_ok) return std::string(rule.label);
  }
  return "—";
}

ModelCapability detect_model_capability(const std::vector<std::string_view>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The blank stops a marker from forming across two neighbouring texts.
    if (i > 0) joined += ' ';
    joined += texts[i];
  }
  const std::string lower = unicode_lower(joined);
  auto found = [&](const auto& markers) {
    return std::any_of(markers.begin(), markers.end(), [&](auto m) { return has(lower, m); });
  };
  // Tested first, so "sam3-vision" is VisionRealtime although it also contains "vision".
  if (found(kRealtimeMarkers)) return ModelCapability::VisionRealtime;
  if (found(kVisionChatMarkers)) return ModelCapability::VisionChat;
  return ModelCapability::TextOnly;
}

std::vector<std::string> quantization_formats_for(std::string_view repo_id) {
  if (has(ascii_lower(repo_id), "gpt-oss")) return {"MXFP4", "NVFP4", "Q4_K_M", "Q5_K_M", "Q8_0"};
  return {"Q4_K_M", "Q5_K_M", "MXFP4", "NVFP4", "Q8_0"};
}

std::vector<std::string> quantization_tags_from_file_name(std::string_view file_name) {
  const std::string lower = ascii_lower(file_name);
  std::vector<std::string> labels;
  for (const auto& p : kQuantPatterns) {
    if (has(lower, p.pattern)) labels.emplace_back(p.label);
  }
  if (labels.empty()) return quantization_formats_for("");
  // std::unique drops only adjacent duplicates, so sorting must come first.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

}  // namespace norvix
