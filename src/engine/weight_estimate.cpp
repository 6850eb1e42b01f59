/*
 * Estimates how many MiB a model's weights take by setting bytes found on disk against the size
 * named in its path and id. The bytes come from a completed download manifest when one gives a
 * usable sum, otherwise from a depth-limited folder walk. model_weight_mib reconciles both figures
 * and passes the result through embedding_cap, while name_only_weight_mib goes straight from the
 * name to that cap. Each disk sum has its own SeenSet, so a file reached by two paths counts once
 * and nothing is kept between calls. The runtime slack is worked out separately, from an
 * environment variable and the model id.
 */
#include "engine/weight_estimate.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/json_bounded.h"
#include "base/text.h"
#include "base/utf8.h"
#include "downloads/manifest.h"
#include "downloads/safe_path.h"

namespace norvix {
namespace fs = std::filesystem;
namespace {

struct SizeMarker {
  std::string_view marker;
  std::uint64_t mib;
};

// Searched in this order; the first marker found as a token wins.
constexpr std::array<SizeMarker, 38> kParameterSizes{{
    {"120b", 78000}, {"118b", 78000}, {"110b", 72000}, {"96b", 48000},  {"90b", 48000},  {"80b", 48000},
    {"72b", 48000},  {"70b", 48000},  {"65b", 38000},  {"60b", 38000},  {"48b", 32000},  {"47b", 32000},
    {"35b", 22000},  {"34b", 22000},  {"33b", 22000},  {"32b", 22000},  {"31b", 22000},  {"30b", 22000},
    {"27b", 18000},  {"26b", 18000},  {"22b", 14000},  {"20b", 14000},  {"18b", 14000},  {"14b", 9500},
    {"13b", 9500},   {"12b", 9500},   {"10b", 7000},   {"9b", 7000},    {"8b", 5500},    {"7b", 5500},
    {"4b", 3200},    {"3.5b", 3200},  {"3b", 3200},    {"2b", 2200},    {"1.8b", 2200},  {"1.5b", 2200},
    {"1b", 1000},    {"0.5b", 1000},
}};

// Matched against the whole lower-cased manifest name. A manifest naming only .bin files therefore
// sums to 0, and disk_weight_bytes goes on to the walk, which does count them.
constexpr std::array<std::string_view, 5> kWeightSuffixes{".safetensors", ".gguf", ".mlx", ".npz",
                                                          ".safetensors.index.json"};
constexpr std::array<std::string_view, 4> kPrimaryExtensions{"safetensors", "gguf", "mlx", "npz"};

constexpr std::uint64_t kDefaultSlackMib = 4096;
// Below this many bytes on disk, a size in the name may raise the estimate.
constexpr std::uint64_t kSmallModelBytes = 268435456;  // 256 MiB
// Counts directory levels including the starting folder.
constexpr int kWalkDepth = 8;
// Applies to one collect_names call, so name_hint can gather twice as many when the canonical path
// differs.
constexpr std::size_t kMaxNameParts = 12;

using FileId = std::pair<dev_t, ino_t>;
using SeenSet = std::set<FileId>;

// Keeps .bin bytes (secondary) apart from the other weight formats, so that a folder holding the
// same model in both is not counted double.
struct ByteSums {
  std::uint64_t primary = 0;
  std::uint64_t secondary = 0;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Bytes outside ASCII count as boundaries here, whatever the locale.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Folding underscores into dashes lets a name with "_embed_" match the "-embed-" pattern.
std::string normalized(std::string_view text) {
  std::string out = ascii_lower(text);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Expects lower-cased text, because contains_token lowers only the marker. Table order decides,
// not position: "7b-draft-for-70b" gives 48000, since 70b is listed before 7b.
std::optional<std::uint64_t> first_size_marker(std::string_view text) {
  for (const SizeMarker& m : kParameterSizes) {
    if (contains_token(text, m.marker)) return m.mib;
  }
  return std::nullopt;
}

// Extension without the dot, lower-cased ("" when none).
std::string lower_extension(const fs::path& p) {
  const std::string ext = p.extension().string();
  // The empty check must come first, as substr(1) throws on an empty view.
  return ext.empty() ? std::string() : ascii_lower(std::string_view(ext).substr(1));
}

// Adds up weight bytes recursively, sharing seen across the whole walk. Whatever cannot be
// inspected adds zero instead of failing the estimate.
ByteSums weight_bytes_under(const fs::path& path, int depth, SeenSet& seen) {
  if (depth <= 0) return {};
  struct stat st {};
  // stat follows symlinks, so a linked weight file counts with its target's size and identity.
  if (::stat(path.c_str(), &st) != 0) return {};
  const FileId id{st.st_dev, st.st_ino};
  if (S_ISREG(st.st_mode)) {
    const std::string ext = lower_extension(path);
    const bool primary = std::find(kPrimaryExtensions.begin(), kPrimaryExtensions.end(), ext) !=
                             kPrimaryExtensions.end() ||
                         path.filename().string().ends_with(".safetensors.index.json");
    // Other files leave before the insert, so seen holds only counted files and visited
    // directories.
    if (!primary && ext != "bin") return {};
    // A file linked twice (hard link or symlink) counts once.
    if (!seen.insert(id).second) return {};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    return primary ? ByteSums{size, 0} : ByteSums{0, size};
  }
  if (!S_ISDIR(st.st_mode)) return {};
  // A directory reached twice (a symlink back up the tree) is walked once.
  if (!seen.insert(id).second) return {};
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return {};
  ByteSums sums;
  // A read error ends the loop through the non-throwing increment, and the bytes summed so far are
  // kept.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    const bool is_dir = it->is_directory(type_ec);
    // Files get depth 1 whatever the level, so those in the deepest allowed folder still count,
    // while a subfolder there gets 0 and stops.
    const ByteSums sub = weight_bytes_under(it->path(), is_dir ? depth - 1 : 1, seen);
    sums.primary = saturating_add(sums.primary, sub.primary);
    sums.secondary = saturating_add(sums.secondary, sub.secondary);
  }
  return sums;
}

struct ManifestEntry {
  std::string name;
  std::uint64_t expected_bytes = 0;
};

// The lenient reading the weight estimate needs: `completed` and the artifact
// names, as an object or as an array in field order. Anything else is no manifest.
std::optional<std::vector<ManifestEntry>> read_completed_manifest(const fs::path& dir) {
  const auto bytes = read_download_manifest_file(dir);
  if (!bytes) return std::nullopt;
  const auto parsed = try_parse_json_bounded(*bytes);
  if (!parsed) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  const nlohmann::json* completed = nullptr;
  const nlohmann::json* artifacts = nullptr;
  if (doc.is_object() && doc.contains("completed") && doc.contains("artifacts")) {
    // The contains checks above are required: operator[] on a const json object has undefined
    // behaviour for a missing key.
    completed = &doc["completed"];
    artifacts = &doc["artifacts"];
  } else if (doc.is_array() && doc.size() >= 3) {
    // In array form the first element is skipped; the flag is second and the artifact list third.
    completed = &doc[1];
    artifacts = &doc[2];
  }
  // Both pointers are set together, so testing completed for null covers artifacts too.
  if (completed == nullptr || !completed->is_boolean() || !completed->get<bool>() || !artifacts->is_array()) {
    return std::nullopt;
  }
  std::vector<ManifestEntry> entries;
  for (const nlohmann::json& a : *artifacts) {
    const nlohmann::json* name = nullptr;
    const nlohmann::json* bytes = nullptr;
    if (a.is_object() && a.contains("name") && a.contains("expected_bytes")) {
      name = &a["name"];
      bytes = &a["expected_bytes"];
    } else if (a.is_array() && a.size() >= 2) {
      name = &a[0];
      bytes = &a[1];
    }
    // One malformed entry rejects the whole manifest, since a partial list would give too small a
    // sum. Negative and fractional sizes are refused here as well.
    if (name == nullptr || !name->is_string() || !bytes->is_number_unsigned()) return std::nullopt;
    entries.push_back({name->get<std::string>(), bytes->get<std::uint64_t>()});
  }
  return entries;
}

// Sum of the weight files a sealed manifest names; nullopt when a named file
// cannot be inspected (the caller then walks the folder instead).
std::optional<std::uint64_t> manifest_weight_bytes(const fs::path& dir) {
  const auto entries = read_completed_manifest(dir);
  if (!entries) return std::nullopt;
  SeenSet seen;
  std::uint64_t sum = 0;
  for (const ManifestEntry& e : *entries) {
    // The lower-cased copy serves only the suffix test; the path is joined from the name as
    // written.
    const std::string lower = ascii_lower(e.name);
    if (!std::any_of(kWeightSuffixes.begin(), kWeightSuffixes.end(),
                     [&](std::string_view s) { return lower.ends_with(s); })) {
      continue;
    }
    // A name that leaves the folder is not trusted: walk instead.
    const auto file = confined_join(dir, e.name);
    struct stat st {};
    if (!file || ::stat(file->c_str(), &st) != 0) return std::nullopt;
    // Empty files and repeated inodes add nothing, but do not make the manifest unusable.
    if (S_ISREG(st.st_mode) && st.st_size > 0 && seen.insert({st.st_dev, st.st_ino}).second) {
      sum = saturating_add(sum, static_cast<std::uint64_t>(st.st_size));
    }
  }
  return sum;
}

std::uint64_t disk_weight_bytes(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    // A sum of 0 is treated like a missing manifest, so the walk gets its chance.
    if (const auto sum = manifest_weight_bytes(path); sum && *sum > 0) return *sum;
  }
  SeenSet seen;
  const ByteSums sums = weight_bytes_under(path, kWalkDepth, seen);
  return sums.primary != 0 ? sums.primary : sums.secondary;
}

// Collects names from the leaf upwards: "/models/org/name-7b" gives name-7b, org, models.
void collect_names(const fs::path& path, std::vector<std::string>& names) {
  fs::path p = path;
  std::size_t taken = 0;
  while (taken < kMaxNameParts) {
    const std::string name = p.filename().string();
    // A trailing slash yields an empty file name, which is skipped without using up the allowance.
    if (!name.empty() && is_valid_utf8(name)) {
      names.push_back(name);
      ++taken;
    }
    const fs::path parent = p.parent_path();
    // A relative path ends at an empty parent, an absolute one at the root, which is its own
    // parent.
    if (parent.empty() || parent == p) break;
    p = parent;
  }
}

std::string name_hint(const fs::path& path, std::string_view model_id) {
  std::vector<std::string> names;
  collect_names(path, names);
  std::error_code ec;
  // Resolving links adds the real folder names, so a link with a bare name can still reveal the
  // model's size.
  const fs::path canonical = fs::canonical(path, ec);
  if (!ec && canonical != path) collect_names(canonical, names);
  std::string hint(model_id);
  if (names.empty()) return hint;
  hint += ' ';
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The slash keeps neighbouring names from merging into one token and lets "/embed-" match a
    // later name that starts with "embed-".
    if (i > 0) hint += '/';
    hint += names[i];
  }
  return hint;
}

// Limits the estimate for embedding models and leaves other names unchanged. With "1b" in the
// name, l is 1000 and the cap is max(3048, 2000) = 3048, so a result of 5000 becomes 3048 while
// 800 stays.
std::uint64_t embedding_cap(std::string_view hint, std::uint64_t result) {
  const std::string text = normalized(hint);
  constexpr std::array<std::string_view, 4> kEmbedding{"embedding", "-embed-", "/embed-", "sentence-transformers"};
  if (!contains_any(text, kEmbedding)) return result;
  // Without a size marker, 6000 leads to exactly the 12000 ceiling.
  const std::uint64_t l = first_size_marker(text).value_or(6000);
  const std::uint64_t cap = std::min<std::uint64_t>(std::max(l + 2048, 2 * l), 12000);
  return std::max<std::uint64_t>(std::min(cap, result), 512);
}

}  // namespace

bool contains_token(std::string_view text, std::string_view marker) {
  const std::string needle = ascii_lower(marker);
  if (needle.empty()) return false;
  // The search resumes one character later after a rejected hit: in "18b-8b" the first "8b"
  // follows a digit, and the second is accepted.
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) {
    const bool clear_before = pos == 0 || !is_ascii_alnum(text[pos - 1]);
    const std::size_t end = pos + needle.size();
    const bool clear_after = end >= text.size() || !is_ascii_alnum(text[end]);
    if (clear_before && clear_after) return true;
  }
  return false;
}

NameEstimate estimate_weights_mib_from_name(std::string_view hint, std::string_view file_name) {
  std::string text(hint);
  // The space stops the hint's end and the file name's start from forming a false token.
  text += ' ';
  text += file_name;
  text = normalized(text);
  // The mixture rules must run before the table, which would give 22000 for any name with a 35b
  // token.
  if (contains(text, "35b") && (contains(text, "a3b") || contains(text, "a4b"))) return {16000, true};
  // For 30b and 32b this replaces the table's 22000; for 27b the figure is the same.
  if (contains(text, "moe") && (contains(text, "27b") || contains(text, "30b") || contains(text, "32b"))) {
    return {18000, true};
  }
  if (const auto mib = first_size_marker(text)) return {*mib, true};
  if (contains(text, "gpt-oss") && contains_token(text, "20b")) return {14000, true};
  return {10000, false};
}

std::uint64_t model_weight_mib(const fs::path& path, std::string_view model_id) {
  const std::uint64_t t = disk_weight_bytes(path);
  const std::string hint = name_hint(path, model_id);
  const NameEstimate est = estimate_weights_mib_from_name(hint, path.filename().string());

  // Even a saturated byte count is below 2^44 after this shift, so the percentage products cannot
  // overflow.
  const std::uint64_t m = t >> 20;
  std::uint64_t result = 0;
  // A 100 MiB folder named 7b gives max(135, 5500) = 5500, while an unnamed 200 MiB folder gives
  // 270 and is then raised to 512.
  if (t < kSmallModelBytes) {
    // The name's 10000 stands only for a model with nothing on disk: a small
    // folder whose name gives no size is as large as its bytes say.
    result = (est.matched || t == 0) ? std::max(m * 135 / 100, est.mib) : m * 135 / 100;
  } else {
    // With 20000 MiB on disk and an 8b name, p is 21200; 3 * 5500 is less, so the result is 2 *
    // 5500 = 11000. With 15000 MiB, p is 15900 and stands.
    const std::uint64_t p = m * 106 / 100;
    const std::uint64_t q = 2 * est.mib > 512 ? 2 * est.mib : 512;
    // A name that promises far less than the disk holds bounds the estimate
    // (extra files such as a second quantization sit in the same folder).
    result = (est.matched && 3 * est.mib < p) ? std::min(q, p) : p;
  }
  result = std::max<std::uint64_t>(result, 512);
  return embedding_cap(hint, result);
}

std::uint64_t name_only_weight_mib(std::string_view model_id) {
  const NameEstimate est = estimate_weights_mib_from_name(model_id, "");
  return embedding_cap(model_id, std::max<std::uint64_t>(est.mib, 512));
}

std::uint64_t activation_kv_slack_mib(std::string_view model_id) {
  std::uint64_t slack = kDefaultSlackMib;
  if (const auto raw = read_env("VESMAR_ACTIVATION_KV_SLACK_MB")) {
    const auto v = parse_u64(trim(*raw));
    // A value that is unparsable or out of range leaves the default in place and is not clamped:
    // 256 gives 4096, not 512.
    if (v && *v >= 512 && *v <= 131072) slack = *v;
  }
  const std::string id = ascii_lower(model_id);
  constexpr std::array<std::string_view, 10> kSmallRuntime{"embedding", "-embed", "rerank", "bge-", "bge/",
                                                           "e5-",       "e5/",    "gte-",   "gte/", "sentence-transformers"};
  if (contains_any(id, kSmallRuntime)) slack = std::clamp<std::uint64_t>(slack, 512, 1024);
  return slack;
}

}  // namespace norvix
