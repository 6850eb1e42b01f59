// The three disk cache layers as the cache page and `vesm cache` see them:
// L1 the Hub tools' shared cache, L2 the models library, L3 the application
// cache root with the business cache. Scans, per-layer statistics and
// clearing.
//
// Clearing removes only what this program owns: L1 only the `models--*`
// entries of the Hub cache, L2 only the download folders the program created
// (a folder holding the download manifest), L3 the application cache root.
// No symbolic link is followed. Functions; they block (scans run on the
// blocking pool) and may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "cache/l3_cache.h"

namespace norvix {

class DownloadManagerState;

// HF_HUB_CACHE, HUGGINGFACE_HUB_CACHE, HF_HOME + "/hub" (each trimmed, when
// not blank), else ~/.cache/huggingface/hub.
std::filesystem::path hf_hub_cache_dir();

struct CacheDirScan {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t partial_files = 0;
  std::uint64_t partial_bytes = 0;
  bool truncated = false;
};

inline constexpr std::uint64_t kCacheScanFileLimit = 200000;

// Name (ASCII lower-cased) containing "incomplete" or ending ".lock", ".tmp"
// or ".partial".
bool is_partial_cache_file(std::string_view name);
// Depth first, links not followed (a link counts as a file of its own size);
// stops with `truncated` at the file limit. Never fails.
CacheDirScan scan_cache_dir(const std::filesystem::path& dir, std::uint64_t file_limit = kCacheScanFileLimit);

struct CacheStats {
  std::string level;
  std::string layer_id;
  std::string path;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  double hit_rate = 0;
  std::uint64_t total_bytes = 0;
  bool truncated = false;
  // L3 only.
  std::optional<std::uint64_t> business_cache_hits;
  std::optional<std::uint64_t> business_cache_misses;
  std::optional<std::uint64_t> business_disk_entries;
  std::optional<std::uint64_t> business_disk_bytes;
  std::optional<std::string> business_disk_path;
};

nlohmann::ordered_json cache_stats_to_json(const CacheStats& s);
// hits / (hits + misses) rounded half away from zero to three decimals; 0 when both are 0.
double cache_hit_rate(std::uint64_t hits, std::uint64_t misses);
// "1023 B", "1.0 KB", "1.0 MB", "1.00 GB".
std::string freed_size_text(std::uint64_t bytes);

// The folders the commands work on; current_cache_layer_dirs() reads the
// environment, the models-library root cell and the platform cache root.
struct CacheLayerDirs {
  std::filesystem::path hub_cache;
  std::filesystem::path models_root;
  std::filesystem::path app_cache_root;
  std::filesystem::path business_dir() const { return app_cache_root / "l3_business"; }
};
CacheLayerDirs current_cache_layer_dirs();

// L1, L2, L3; runs one business-cache maintenance pass first. In L2 each file
// of a download folder counts as the model library judges it: a GGUF file is
// suspect unless it would be offered for loading (check_downloaded_model), a
// file that is not GGUF unless the record's bundle passes; the record, the
// locks and the validators beside the files are not counted.
Result<std::vector<CacheStats>> get_cache_stats(const CacheLayerDirs& dirs, std::uint64_t now_ms);
// Clears the application cache root (L3). What cannot be removed stays and
// is named, after everything else is removed, in an `Io` error that also says
// how much was freed.
Result<std::string> clear_cache(const CacheLayerDirs& dirs);
// "l1", "l2" or "l3" (trimmed, any ASCII case). L2 is refused while `downloads`
// has a transfer in flight.
Result<std::string> clear_cache_layer(std::string_view layer, const CacheLayerDirs& dirs,
                                      DownloadManagerState& downloads);

}  // namespace norvix
