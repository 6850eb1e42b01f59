// The application business cache (L3): slow catalog and Hub answers kept as
// small JSON entry files in $XDG_CACHE_HOME/norvix/l3_business, one file per
// (domain, key), each with its own expiry.
//
// Entry files are written whole to a temporary file in the same folder and
// renamed over the entry, so a reader meets either the old or the new file;
// they are not flushed (a crash costs at most a miss), and the temporaries a
// killed writer left are swept by the purge, not by every write.
// Every read failure is a miss: the cache never holds anything that cannot be
// fetched again. An entry records its domain and entry key, and a read serves
// it only for that key; a file that holds another key's entry is a miss and
// is removed like an unparsable one. A cache folder that cannot be made, listed or written is a
// miss on read and a skipped store on write, logged as one warning per
// process, so a broken cache never fails the answer it would have saved. The hit and miss counters and the on/off switch are
// process-wide and safe from any thread; the file operations block (run them
// where blocking is acceptable).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "hub/business_cache.h"

namespace norvix {

// Unix milliseconds; tests step their own clock instead of sleeping.
using CacheClock = std::function<std::uint64_t()>;
// The wall clock in Unix milliseconds, 0 before 1970.
std::uint64_t wall_clock_ms();

// The switch the UI settings turn the cache on and off with; on at start.
bool l3_enabled();
void set_l3_enabled(bool on);

// The platform's cache root, and the business cache folder inside it.
std::filesystem::path app_cache_root();
std::filesystem::path l3_cache_dir();

// Trimmed, A-Z lower-cased, every character other than a-z, 0-9 and "-"
// replaced by one "_"; "generic" when empty. Never holds "/" or "..".
std::string l3_safe_domain(std::string_view domain);
// Compact JSON with object members sorted by bytes at every depth, UTF-8 as
// is; the same text in every process and run.
std::string l3_canonical_key_text(const nlohmann::json& key);
// "v1:<safe domain>:<sha-256 hex of safe domain + canonical key text>".
std::string l3_entry_key(std::string_view safe_domain, const nlohmann::json& key);
// The entry file of (domain, key) in dir.
std::filesystem::path l3_entry_path(const std::filesystem::path& dir, std::string_view domain,
                                    const nlohmann::json& key);

struct L3BusinessCacheEntry {
  std::uint32_t schema_version = 1;
  std::string domain;
  std::string key;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::uint64_t last_access_ms = 0;
  std::uint64_t expires_at_ms = 0;
  nlohmann::json payload;
};

std::string l3_entry_to_text(const L3BusinessCacheEntry& entry);
// The object form (other members ignored) or the eight values as an array.
Result<L3BusinessCacheEntry, std::string> parse_l3_entry(std::string_view text);

// Hits and misses, summed over every domain (saturating), or of one safe domain.
struct CacheCounts {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};
CacheCounts l3_counter_totals();
CacheCounts l3_domain_counts(std::string_view safe_domain);

// VESMAR_L3_BIZ_MAX_BYTES when it parses to 64 MiB or more, else 512 MiB.
std::uint64_t l3_size_cap_bytes();

// Removes expired and unparsable entry files (extension exactly "json") and
// temporary files left for more than ten minutes; answers how many entries
// were removed.
Result<std::uint64_t> l3_purge_expired(const std::filesystem::path& dir, std::uint64_t now_ms);
// Evicts entry files, least recently accessed first, until their total size is
// within the cap.
Status<> l3_enforce_size_cap(const std::filesystem::path& dir);

// Creates the folder, purges, enforces the cap; the first failure answers.
Status<> l3_maintenance_pass(const std::filesystem::path& dir, std::uint64_t now_ms);

// The business cache on disk. The folder is resolved on every call, so a
// changed cache root takes effect at once.
class DiskBusinessCache final : public BusinessCache {
 public:
  explicit DiskBusinessCache(std::function<std::filesystem::path()> dir = l3_cache_dir,
                             CacheClock clock = wall_clock_ms);

  Result<std::optional<nlohmann::json>> get(std::string_view domain, const nlohmann::json& key) override;
  Status<> put(std::string_view domain, const nlohmann::json& key, const nlohmann::json& payload,
               std::chrono::seconds ttl) override;

 private:
  std::function<std::filesystem::path()> dir_;
  CacheClock clock_;
};

// The background maintenance of the business cache: one pass at once, then one
// every interval, whether the switch is on or off. Stopping (stop() or the
// destructor) wakes the task and waits for a running pass to end.
class L3MaintenanceTask {
 public:
  L3MaintenanceTask(std::function<std::filesystem::path()> dir, CacheClock clock, std::chrono::milliseconds interval);
  ~L3MaintenanceTask();
  L3MaintenanceTask(const L3MaintenanceTask&) = delete;
  L3MaintenanceTask& operator=(const L3MaintenanceTask&) = delete;

  void stop();
  // Passes finished so far.
  std::uint64_t passes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Started once by the desktop set-up, which stops it at exit.
std::unique_ptr<L3MaintenanceTask> spawn_l3_maintenance_task();

}  // namespace norvix
