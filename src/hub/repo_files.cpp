/*
 * Turns a repository's file listing into the names to download, comparing mostly lowercased text
 * against fixed tables. For GGUF, the listing is filtered to weight candidates, ordered by length
 * and searched token by token until one path is left, which can then be widened to its split
 * parts. For MLX, the root-level files are gathered into one ordered list, provided a
 * configuration and weights are both there. Table order carries meaning throughout, because each
 * search stops at its first hit.
 */
#include "hub/repo_files.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/text.h"
#include "downloads/manifest.h"
#include "hub/hub_models.h"

namespace norvix {
namespace {

// Tokens are tried from left to right as substrings of the lowercased path, so a specific token
// has to stand before a shorter one it contains: "q4_k" ahead of "q4_k_m" would also catch the
// Q4_K_M files.
constexpr std::array<std::string_view, 18> kPreferenceDefault = {
    "q4_k_m", "q5_k_m", "iq4_nl", "iq4_xs", "iq3_xxs", "ud-q4", "ud-q3", "q4_k_s", "q4_k",
    "q4km",   "mxfp4",  "nvfp4",  "q4_0",   "q5_k_s",  "q8_0",  "q6_k",  "q3_k_m", "bf16"};
constexpr std::array<std::string_view, 18> kPreferenceGlm = {
    "q4_k_m", "q5_k_m", "iq4_nl", "iq4_xs", "iq3_xxs", "iq2_xxs", "ud-q4", "ud-q3", "ud-q5",
    "bf16",   "mxfp4",  "nvfp4",  "q4_k_s", "q4_k",    "q4km",    "q8_0",  "q6_k",  "q3_k_m"};
constexpr std::array<std::string_view, 12> kPreferenceFp4 = {
    "mxfp4", "nvfp4", "q4_k_m", "q4_k_s", "q4_k", "q4km", "q4_0", "q5_k_m", "q5_k_s", "q8_0", "q6_k", "q3_k_m"};

constexpr std::array<std::string_view, 13> kMlxSidecarFiles = {
    "config.json",      "configuration.json",      "generation_config.json", "tokenizer.json",
    "tokenizer_config.json", "special_tokens_map.json", "added_tokens.json", "vocab.json",
    "merges.txt",       "tokenizer.model",         "preprocessor_config.json", "processor_config.json",
    "video_preprocessor_config.json"};

struct LabelPair {
  std::string_view pattern;
  std::string_view label;
};
// The first pattern found decides the label; two spellings, "q4_k_m" and "q4km", share one.
constexpr std::array<LabelPair, 7> kQuantLabels = {{{"q4_k_m", "Q4_K_M"},
                                                    {"q4km", "Q4_K_M"},
                                                    {"q5_k_m", "Q5_K_M"},
                                                    {"q8_0", "Q8_0"},
                                                    {"q6_k", "Q6_K"},
                                                    {"q3_k_m", "Q3_K_M"},
                                                    {"q4_0", "Q4_0"}}};

// Brings a caller's spelling to the form the file names are searched for: "Q4-K-M" becomes
// "q4_k_m".
std::string normalize_preference(std::string_view text) {
  std::string out = ascii_lower(text);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// The returned span points into a constant table, so it stays valid after the call.
std::span<const std::string_view> preference_table(std::string_view repo_id) {
  const std::string id = ascii_lower(repo_id);
  if (contains(id, "gpt-oss") || contains(id, "gpt_oss")) return kPreferenceFp4;
  const bool glm = contains(id, "glm-4.7") || contains(id, "glm_4.7") || contains(id, "glm4.7");
  // The version alone is not enough: an id with "glm-4.7" but neither "flash" nor "zai-org" gets
  // the default table.
  if (glm && (contains(id, "flash") || contains(id, "zai-org"))) return kPreferenceGlm;
  return kPreferenceDefault;
}

}  // namespace

Result<std::string> validate_download_file_name(std::string_view name) {
  const std::string_view t = trim(name);
  if (t.empty() || t.size() > 512) return Err(AppError::invalid_argument("无效或过长文件名"));
  // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
  // would end before it and let names with an embedded NUL through.
  if (t.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Err(AppError::invalid_argument("文件名不能含路径分隔符"));
  }
  // The record's own name, or its lock's, would let a listed file replace
  // the record or be deleted by the next record write.
  const std::string lower = ascii_lower(t);
  const std::string record = ascii_lower(kDownloadManifestFileName);
  // Both sides are lowercased because a case-insensitive file system would open the same file for
  // a differently cased name. The dot names are refused since they denote directories.
  if (t == "." || t == ".." || lower == record || lower == "." + record + ".norvix-lock") {
    return Err(AppError::invalid_argument("非法文件名"));
  }
  // The caller gets the trimmed name in its original letter case; the lowercased copy served only
  // the comparison.
  return std::string(t);
}

// The extension must be lowercase, while the exclusions match in any letter case.
bool is_gguf_weight_candidate(std::string_view path) {
  if (!path.ends_with(".gguf")) return false;
  const std::string lower = ascii_lower(path);
  for (std::string_view bad : {"mmproj", "imatrix", "readme.gguf", "/test/"}) {
    if (contains(lower, bad)) return false;
  }
  // The leading slash limits this to a file named exactly test.gguf inside a folder: "a/test.gguf"
  // is dropped, "a/my-test.gguf" stays.
  return !lower.ends_with("/test.gguf");
}

std::optional<std::string> choose_gguf_file(const std::vector<std::string>& paths, std::string_view repo_id,
                                            const std::optional<std::string>& quantization) {
  std::vector<std::string> candidates;
  for (const auto& p : paths) {
    if (is_gguf_weight_candidate(p)) candidates.push_back(p);
  }
  if (candidates.empty()) return std::nullopt;
  // Longest path first, so when several candidates contain a token the longest wins:
  // "sub/a-q4_k_m.gguf" (17 characters) beats "a-q4_k_m.gguf" (13). The stable sort leaves equal
  // lengths in listing order, which keeps the choice repeatable for the same listing.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  auto first_containing = [&](std::string_view token) -> std::optional<std::string> {
    for (const auto& c : candidates) {
      if (contains(ascii_lower(c), token)) return c;
    }
    return std::nullopt;
  };
  if (quantization) {
    if (auto hit = first_containing(normalize_preference(*quantization))) return hit;
  }
  // Token order outranks path length: a short Q4_K_M path is taken before a longer Q8_0 one,
  // because a token is tried on all candidates before the next token.
  for (std::string_view token : preference_table(repo_id)) {
    if (auto hit = first_containing(token)) return hit;
  }
  // No token matched, so the longest path is taken; the list was checked to be non-empty above.
  return candidates.front();
}

std::vector<std::string> expand_gguf_parts(const std::string& chosen, const std::vector<std::string>&) {
  // A split file is one artifact from whichever part it is asked for: every
  // part its name announces, also one the listing lacks (its download then
  // fails rather than the record losing the file's other parts).
  return split_gguf_parts(chosen).value_or(std::vector<std::string>{chosen});
}

// Sidecar names must match exactly, the suffix rules in any letter case. These rules mirror the
// steps of select_mlx_bundle, so a change to one needs the same change in the other.
bool is_mlx_bundle_file(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return false;
  if (std::find(kMlxSidecarFiles.begin(), kMlxSidecarFiles.end(), name) != kMlxSidecarFiles.end()) return true;
  const std::string lower = ascii_lower(name);
  return lower.ends_with(".safetensors") || lower.ends_with(".safetensors.index.json") || lower.ends_with(".jinja") ||
         lower.ends_with(".jinja2") || (contains(lower, "chat_template") && lower.ends_with(".json"));
}

std::optional<std::vector<std::string>> select_mlx_bundle(const std::vector<std::string>& paths) {
  std::vector<std::string> root;
  for (const auto& p : paths) {
    if (p.find('/') == std::string::npos) root.push_back(p);
  }
  // Without a root config.json, or without root weights further down, the listing is not treated
  // as an MLX folder and nothing is selected.
  if (std::find(root.begin(), root.end(), "config.json") == root.end()) return std::nullopt;
  std::vector<std::string> weights;
  for (const auto& f : root) {
    if (ascii_lower(f).ends_with(".safetensors")) weights.push_back(f);
  }
  if (weights.empty()) return std::nullopt;
  // Text order puts zero-padded shards in sequence, such as model-00001-of-00002 before
  // model-00002-of-00002, whatever order the listing had.
  std::sort(weights.begin(), weights.end());
  std::vector<std::string> out;
  // Keeps the first position of a name that is listed twice or matches more than one of the steps
  // below.
  auto add = [&](const std::string& f) {
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  };
  // Walking the table on the outside gives the sidecars table order instead of listing order. The
  // index, the weights and the chat templates follow.
  for (std::string_view sidecar : kMlxSidecarFiles) {
    for (const auto& f : root) {
      if (f == sidecar) add(f);
    }
  }
  for (const auto& f : root) {
    if (ascii_lower(f).ends_with(".safetensors.index.json")) add(f);
  }
  for (const auto& w : weights) add(w);
  for (const auto& f : root) {
    const std::string lower = ascii_lower(f);
    if (lower.ends_with(".jinja") || lower.ends_with(".jinja2") ||
        (contains(lower, "chat_template") && lower.ends_with(".json"))) {
      add(f);
    }
  }
  return out;
}

// Known patterns are searched in the whole path, folders included. Otherwise the bare file name
// becomes the label: "org/My-Model_f16.gguf" gives "MY MODEL F16".
std::string gguf_quantization_label(std::string_view file_name) {
  const std::string lower = ascii_lower(file_name);
  if (contains(lower, "mxfp4")) return "MXFP4";
  if (contains(lower, "nvfp4")) return "NVFP4";
  for (const auto& pair : kQuantLabels) {
    if (contains(lower, pair.pattern)) return std::string(pair.label);
  }
  std::string_view base = file_name;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  if (base.ends_with(".gguf")) base.remove_suffix(5);
  std::string out(base);
  for (char& c : out) {
    if (c == '-' || c == '_') c = ' ';
    // Only ASCII letters are changed, so the bytes of multi-byte UTF-8 characters pass through
    // intact.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The tests run in order and the first hit counts. "Q5_K_M" gives 2 and "Q8_0" gives 3, while
// "Q4_K_S" and "Q6_K" match none and give 1. A bare "q4" ranks 0 only when it is the entire text.
int quantization_preference_rank(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (contains(lower, "q4_k_m") || contains(lower, "q4_0") || lower == "q4") return 0;
  if (contains(lower, "q5")) return 2;
  if (contains(lower, "q8")) return 3;
  return 1;
}

}  // namespace norvix
