#include "cache/cache_layers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <map>
#include <set>

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "downloads/manager_state.h"
#include "downloads/manifest.h"
#include "engine/local_model_scan.h"
#include "engine/model_prechecks.h"
#include "platform/paths.h"
#include "server/http/blocking_pool.h"
#include "storage/models_library.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "tarvel::commands::cache_disk";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

constexpr const char* kL1Label = "L1 HF Hub 缓存目录";
constexpr const char* kL2Label = "L2 本机模型目录";
constexpr const char* kL3Label = "L3 应用缓存目录";
constexpr const char* kUntouchedSuffix = " Hugging Face Hub 与本机模型目录未修改。";

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// Runs fn on the blocking pool; the future carries its result or its failure.
template <class F>
auto on_blocking_pool(F fn) {
  auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F&>()>>(std::move(fn));
  auto done = task->get_future();
  boost::asio::post(long_pool(), [task] { (*task)(); });
  return done;
}

// The value of a finished pool task, or the text of its failure.
template <class T>
Result<T, std::string> task_result(std::future<T>& f) {
  try {
    return f.get();
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  } catch (...) {
    return Err{std::string("unknown failure")};
  }
}

std::optional<std::string> env_dir(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw || !is_valid_utf8(raw)) return std::nullopt;
  const std::string_view v = trim(raw);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

struct BusinessFiles {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

BusinessFiles count_business_files(const fs::path& dir) {
  BusinessFiles out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator() && out.entries < kCacheScanFileLimit; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".json") continue;
    std::error_code sec;
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    out.entries = sat_add(out.entries, 1);
    const auto size = it->file_size(sec);
    out.bytes = sat_add(out.bytes, sec ? 0 : size);
  }
  return out;
}

std::uint64_t scan_total(const CacheDirScan& s) { return sat_add(s.bytes, s.partial_bytes); }

std::string cleared_text(const char* label, const fs::path& dir, std::uint64_t freed) {
  return std::string("已清空 ") + label + "（" + path_text(dir) + "），释放约 " + freed_size_text(freed) + "。";
}
std::string missing_text(const char* label) { return std::string(label) + " 目录不存在，无需清空。"; }

bool dir_exists(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec);
}

// The size of what removing this entry frees: a real folder's files, else
// the entry itself (a link counts with its own size).
std::uint64_t entry_bytes(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (!ec && fs::is_directory(st)) return scan_total(scan_cache_dir(p, kU64Max));
  if (!ec && fs::is_regular_file(st)) {
    const auto size = fs::file_size(p, ec);
    return ec ? 0 : size;
  }
  return 0;
}

// Removes the chosen entries directly inside `dir` (never `dir` itself, never
// through a link) and answers the bytes freed.
Result<std::uint64_t> remove_entries(const char* label, const std::vector<fs::path>& entries) {
  auto sizes = on_blocking_pool([entries] {
    std::vector<std::uint64_t> out;
    for (const auto& e : entries) out.push_back(entry_bytes(e));
    return out;
  });
  auto counted = task_result(sizes);
  if (!counted) return Err(AppError::internal(std::string("统计 ") + label + " 目录失败: " + counted.error()));
  std::uint64_t freed = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::error_code ec;
    fs::remove_all(entries[i], ec);
    if (ec) return Err(AppError::internal(std::string("删除 ") + label + " 目录失败: " + ec.message()));
    freed = sat_add(freed, (*counted)[i]);
  }
  return freed;
}

// The partial-file locks inside one download folder, taken without waiting;
// released when this goes away. `held_elsewhere` is set when another holder
// (a download of another process or of this one) has one of them.
class FolderLocks {
 public:
  explicit FolderLocks(const fs::path& folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(".norvix-lock")) continue;
      std::error_code sec;
      if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
      const int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;  // gone meanwhile: its holder finished
      fds_.push_back(fd);
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        held_elsewhere = true;
        return;
      }
    }
  }
  ~FolderLocks() {
    for (int fd : fds_) ::close(fd);
  }
  FolderLocks(const FolderLocks&) = delete;
  FolderLocks& operator=(const FolderLocks&) = delete;

  bool held_elsewhere = false;

 private:
  std::vector<int> fds_;
};

bool is_download_folder(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(p, ec)) || ec) return false;
  return fs::is_regular_file(fs::symlink_status(download_manifest_path(p), ec)) && !ec;
}

Result<std::string> clear_hub_cache(const fs::path& dir) {
  if (!dir_exists(dir)) return missing_text(kL1Label);
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("models--")) entries.push_back(it->path());
  }
  auto freed = remove_entries(kL1Label, entries);
  if (!freed) return Err(freed.error());
  return cleared_text(kL1Label, dir, *freed);
}

Result<std::string> clear_models_library(const fs::path& root, DownloadManagerState& downloads) {
  const bool busy = downloads.with_in_flight_write([](const std::set<std::string>& s) { return !s.empty(); });
  if (busy) return Err(AppError::validation("有下载任务正在进行，请暂停或等待完成后再清空 L2 本机模型目录"));
  if (!dir_exists(root)) return missing_text(kL2Label);
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_download_folder(it->path())) folders.push_back(it->path());
  }
  std::uint64_t freed = 0;
  for (const auto& folder : folders) {
    FolderLocks locks(folder);
    if (locks.held_elsewhere) {
      log::warn(kTarget, "跳过下载中的模型文件夹（另一进程持有下载锁）: " + path_text(folder));
      continue;
    }
    auto removed = remove_entries(kL2Label, {folder});
    if (!removed) return Err(removed.error());
    freed = sat_add(freed, *removed);
  }
  return cleared_text(kL2Label, root, freed);
}

// What emptying a folder left behind: each path that could not be removed,
// with the reason.
struct Emptied {
  std::uint64_t freed = 0;
  std::vector<std::string> left;
};

// Removes everything inside root (root itself stays), children before their
// folder, never through a link. A folder that keeps something it could not
// lose is not named again: what it keeps is.
Emptied empty_folder(const fs::path& root) {
  Emptied out;
  std::vector<fs::path> found;
  std::error_code ec;
  // A folder that cannot be listed is passed over; removing it then fails and names it.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) found.push_back(it->path());
  if (ec) out.left.push_back(path_text(root) + "（" + ec.message() + "）");
  std::set<fs::path> keeping;  // folders with something left inside
  for (auto p = found.rbegin(); p != found.rend(); ++p) {
    struct stat st {};
    const bool is_file = ::lstat(p->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    if (::remove(p->c_str()) == 0) {
      if (is_file) out.freed = sat_add(out.freed, static_cast<std::uint64_t>(st.st_size));
      continue;
    }
    const std::string why = std::error_code(errno, std::generic_category()).message();
    if (!keeping.contains(*p)) out.left.push_back(path_text(*p) + "（" + why + "）");
    for (fs::path up = p->parent_path(); up != root && up.has_relative_path(); up = up.parent_path()) {
      if (!keeping.insert(up).second) break;
    }
  }
  return out;
}

// "a（why）、b（why）", the first ten, then how many more.
std::string left_text(const std::vector<std::string>& left) {
  constexpr std::size_t kNamed = 10;
  std::string text;
  for (std::size_t i = 0; i < left.size() && i < kNamed; ++i) text += (i == 0 ? "" : "、") + left[i];
  if (left.size() > kNamed) text += " 等 " + std::to_string(left.size()) + " 项";
  return text;
}

Result<std::string> clear_app_root(const fs::path& root) {
  if (!dir_exists(root)) return missing_text(kL3Label);
  std::error_code ec;
  if (fs::is_symlink(root, ec)) {
    // A link in the root's place goes, never what it points at.
    fs::remove(root, ec);
    if (!ec) fs::create_directories(root, ec);
    if (ec) return Err(AppError::internal(std::string("重建 ") + kL3Label + " 目录失败: " + ec.message()));
    return cleared_text(kL3Label, root, 0);
  }
  const Emptied emptied = empty_folder(root);
  if (!emptied.left.empty()) {
    return Err(AppError::io(std::string("已清空 ") + kL3Label + "（" + path_text(root) + "）中可删除的部分，释放约 " +
                            freed_size_text(emptied.freed) + "；未能删除: " + left_text(emptied.left)));
  }
  return cleared_text(kL3Label, root, emptied.freed);
}

Result<std::string> clear_app_root_with_suffix(const fs::path& root) {
  auto cleared = clear_app_root(root);
  if (!cleared) return cleared;
  return *cleared + kUntouchedSuffix;
}

enum class FileKind { Complete, Partial, NotCounted };

// Depth first, links not followed (a link counts as a file of its own size);
// each file classified by `kind` (given its path and its name as UTF-8, or ""
// when the name is not); stops with `truncated` at the file limit.
template <class Kind>
CacheDirScan walk_cache_dir(const fs::path& dir, std::uint64_t file_limit, Kind kind) {
  CacheDirScan out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  std::vector<fs::path> stack{dir};
  std::uint64_t classified = 0;
  while (!stack.empty()) {
    const fs::path current = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(current, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code tec;
      const fs::file_status st = it->symlink_status(tec);
      if (tec) continue;
      if (fs::is_directory(st)) {
        stack.push_back(it->path());
        continue;
      }
      if (!fs::is_regular_file(st) && !fs::is_symlink(st)) continue;
      std::uint64_t size = 0;
      if (fs::is_regular_file(st)) {
        const auto s = it->file_size(tec);
        size = tec ? 0 : s;
      } else {
        struct stat lst {};
        if (::lstat(it->path().c_str(), &lst) == 0) size = static_cast<std::uint64_t>(lst.st_size);
      }
      const std::string raw = it->path().filename().string();
      switch (kind(it->path(), is_valid_utf8(raw) ? raw : std::string())) {
        case FileKind::Partial:
          out.partial_files = sat_add(out.partial_files, 1);
          out.partial_bytes = sat_add(out.partial_bytes, size);
          break;
        case FileKind::Complete:
          out.files = sat_add(out.files, 1);
          out.bytes = sat_add(out.bytes, size);
          break;
        case FileKind::NotCounted:
          continue;
      }
      if (++classified >= file_limit) {
        out.truncated = true;
        return out;
      }
    }
  }
  return out;
}

FileKind kind_by_name(std::string_view name) {
  return is_partial_cache_file(name) ? FileKind::Partial : FileKind::Complete;
}

// A download's bookkeeping beside its files: the record, its lock and the
// partial files' locks and validators.
bool is_download_bookkeeping(std::string_view name) {
  return name == kDownloadManifestFileName || name.ends_with(".norvix-lock") || name.ends_with(".norvix-validator");
}

// How the library judges a download folder's files that are not GGUF: as the
// folder's bundle (an MLX model) when the record holds one, a lone file by
// its own entry.
struct FolderVerdict {
  bool download = false;        // the folder holds a download record
  bool unreadable = false;      // the record does not read or parse
  bool bundle_suspect = false;  // the record's bundle does not pass
  std::map<std::string, bool> lone_files;  // a lone file's name: finished and whole
};

FolderVerdict judge_folder(const fs::path& folder) {
  FolderVerdict v;
  v.download = is_download_folder(folder);
  if (!v.download) return v;
  const auto bytes = read_download_manifest_file(folder);
  auto parsed = bytes ? parse_download_manifest(*bytes) : Result<DownloadManifest, std::string>(Err{std::string()});
  if (!parsed) {
    v.unreadable = true;
    return v;
  }
  const bool bundle = std::any_of(parsed->artifacts.begin(), parsed->artifacts.end(), is_bundle_entry);
  v.bundle_suspect = bundle && check_download_manifest(folder).has_value();
  for (const ManifestArtifact& a : parsed->artifacts) {
    if (!a.lone_file) continue;
    const std::uint64_t size = file_size_or_zero(folder / a.name);
    v.lone_files[a.name] = artifact_completed(*parsed, a) && size > 0 && (a.expected_bytes == 0 || size == a.expected_bytes);
  }
  return v;
}

// The models library as its completeness figure counts it: each file of a
// download folder as the library judges it (a GGUF file by its own record and
// parts, a lone file by its own entry, the others as the folder's bundle), the
// download's bookkeeping not at all; every file of a folder whose record does
// not read is suspect.
CacheDirScan scan_models_library(const fs::path& root) {
  std::map<fs::path, FolderVerdict> folders;
  return walk_cache_dir(root, kCacheScanFileLimit, [&](const fs::path& file, std::string_view name) {
    const fs::path rel = file.lexically_relative(root);
    if (rel.empty() || std::distance(rel.begin(), rel.end()) < 2) return kind_by_name(name);
    const fs::path folder = root / *rel.begin();
    auto verdict = folders.find(folder);
    if (verdict == folders.end()) verdict = folders.emplace(folder, judge_folder(folder)).first;
    const FolderVerdict& v = verdict->second;
    if (!v.download) return kind_by_name(name);
    if (is_download_bookkeeping(name)) return FileKind::NotCounted;
    if (v.unreadable || is_partial_cache_file(name)) return FileKind::Partial;
    if (is_gguf_path(file)) return check_downloaded_model(file) ? FileKind::Partial : FileKind::Complete;
    if (has_partial_validator(file)) return FileKind::Partial;  // its transfer was interrupted
    if (const auto lone = v.lone_files.find(rel.lexically_relative(*rel.begin()).generic_string());
        lone != v.lone_files.end()) {
      return lone->second ? FileKind::Complete : FileKind::Partial;
    }
    return v.bundle_suspect ? FileKind::Partial : FileKind::Complete;
  });
}

}  // namespace

fs::path hf_hub_cache_dir() {
  if (auto v = env_dir("HF_HUB_CACHE")) return *v;
  if (auto v = env_dir("HUGGINGFACE_HUB_CACHE")) return *v;
  if (auto v = env_dir("HF_HOME")) return fs::path(*v) / "hub";
  return platform::home_dir().value_or(".") / ".cache" / "huggingface" / "hub";
}

bool is_partial_cache_file(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower.find("incomplete") != std::string::npos || lower.ends_with(".lock") || lower.ends_with(".tmp") ||
         lower.ends_with(".partial");
}

CacheDirScan scan_cache_dir(const fs::path& dir, std::uint64_t file_limit) {
  return walk_cache_dir(dir, file_limit, [](const fs::path&, std::string_view name) { return kind_by_name(name); });
}

double cache_hit_rate(std::uint64_t hits, std::uint64_t misses) {
  const std::uint64_t sum = sat_add(hits, misses);
  if (sum == 0) return 0;
  return std::round(static_cast<double>(hits) / static_cast<double>(sum) * 1000.0) / 1000.0;
}

std::string freed_size_text(std::uint64_t bytes) {
  char buf[64];
  const double b = static_cast<double>(bytes);
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes <= 1048575) {
    std::snprintf(buf, sizeof buf, "%.1f KB", b / 1024.0);
  } else if (bytes >= 1073741824) {
    std::snprintf(buf, sizeof buf, "%.2f GB", b / 1073741824.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", b / 1048576.0);
  }
  return buf;
}

nlohmann::ordered_json cache_stats_to_json(const CacheStats& s) {
  nlohmann::ordered_json j;
  j["level"] = s.level;
  j["layer_id"] = s.layer_id;
  j["path"] = s.path;
  j["hits"] = s.hits;
  j["misses"] = s.misses;
  j["hit_rate"] = s.hit_rate;
  j["total_bytes"] = s.total_bytes;
  j["truncated"] = s.truncated;
  if (s.business_cache_hits) j["business_cache_hits"] = *s.business_cache_hits;
  if (s.business_cache_misses) j["business_cache_misses"] = *s.business_cache_misses;
  if (s.business_disk_entries) j["business_disk_entries"] = *s.business_disk_entries;
  if (s.business_disk_bytes) j["business_disk_bytes"] = *s.business_disk_bytes;
  if (s.business_disk_path) j["business_disk_path"] = *s.business_disk_path;
  return j;
}

CacheLayerDirs current_cache_layer_dirs() { return {hf_hub_cache_dir(), models_library_root(), app_cache_root()}; }

Result<std::vector<CacheStats>> get_cache_stats(const CacheLayerDirs& dirs, std::uint64_t now_ms) {
  log::debug(kTarget, "Getting cache stats");
  (void)l3_maintenance_pass(dirs.business_dir(), now_ms);
  auto l1 = on_blocking_pool([d = dirs.hub_cache] { return scan_cache_dir(d); });
  auto l2 = on_blocking_pool([d = dirs.models_root] { return scan_models_library(d); });
  auto l3 = on_blocking_pool([d = dirs.app_cache_root] { return scan_cache_dir(d); });
  auto biz = on_blocking_pool([d = dirs.business_dir()] { return count_business_files(d); });
  auto s1 = task_result(l1);
  auto s2 = task_result(l2);
  auto s3 = task_result(l3);
  auto sb = task_result(biz);
  if (!s1) return Err(AppError::internal("扫描 HF 缓存失败: " + s1.error()));
  if (!s2) return Err(AppError::internal("扫描模型目录失败: " + s2.error()));
  if (!s3) return Err(AppError::internal("扫描应用缓存失败: " + s3.error()));
  if (!sb) return Err(AppError::internal("扫描 L3 业务缓存目录失败: " + sb.error()));
  const CacheCounts business = l3_counter_totals();

  auto layer = [](const char* level, const char* id, const fs::path& dir, const CacheDirScan& s) {
    CacheStats out;
    out.level = level;
    out.layer_id = id;
    out.path = path_text(dir);
    out.hits = s.files;
    out.misses = s.partial_files;
    out.hit_rate = cache_hit_rate(s.files, s.partial_files);
    out.total_bytes = scan_total(s);
    out.truncated = s.truncated;
    return out;
  };
  std::vector<CacheStats> out;
  out.push_back(layer("L1 (HF Hub)", "l1", dirs.hub_cache, *s1));
  out.push_back(layer("L2 (Norvix)", "l2", dirs.models_root, *s2));
  CacheStats app = layer("L3 (App)", "l3", dirs.app_cache_root, *s3);
  app.business_cache_hits = business.hits;
  app.business_cache_misses = business.misses;
  app.business_disk_entries = sb->entries;
  app.business_disk_bytes = sb->bytes;
  app.business_disk_path = path_text(dirs.business_dir());
  out.push_back(std::move(app));
  return out;
}

Result<std::string> clear_cache(const CacheLayerDirs& dirs) {
  log::info(kTarget, "Clearing app disk cache (L3 only)");
  return clear_app_root_with_suffix(dirs.app_cache_root);
}

Result<std::string> clear_cache_layer(std::string_view layer, const CacheLayerDirs& dirs,
                                      DownloadManagerState& downloads) {
  log::info(kTarget, "Clearing cache layer " + std::string(layer));
  const std::string id = ascii_lower(trim(layer));
  if (id == "l1") return clear_hub_cache(dirs.hub_cache);
  if (id == "l2") return clear_models_library(dirs.models_root, downloads);
  if (id == "l3") return clear_app_root_with_suffix(dirs.app_cache_root);
  return Err(AppError::validation("未知缓存层: " + (id.empty() ? std::string("<empty>") : std::string(trim(layer))) +
                                  "（支持 l1 / l2 / l3）"));
}

}  // namespace norvix
