/*
 * Stores JSON payloads as one file per key and answers lookups from them, with expiry, a total
 * size cap and hit and miss counts. A lookup builds the file name from the domain and a digest of
 * the key, checks that the file belongs to that key and is still live, then rewrites it with a new
 * access time. A store purges the folder, writes the entry and enforces the cap, which evicts by
 * those access times; a background thread repeats purge and cap on a timer. The mutexes guard
 * counters and thread state, not files, so a file may vanish between two steps, and the code
 * treats that as a miss or passes over it.
 */
#include "cache/l3_cache.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json_bounded.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/text.h"
#include "platform/paths.h"
#include "platform/replace_file.h"
#include "platform/small_file.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "l3_cache";
constexpr const char* kModuleTarget = "tarvel::cache::l3";
// Part of every entry key and so of every file name: raising it leaves older entries unfound by
// get. is_temp_name tests for a literal "v1:" and would have to change with it.
constexpr std::uint32_t kSchemaVersion = 1;
constexpr std::uint64_t kDefaultCapBytes = 512ull * 1024 * 1024;
// A configured cap below this is ignored, not raised to it: a setting of 10 MiB gives the default
// of 512 MiB.
constexpr std::uint64_t kMinCapBytes = 64ull * 1024 * 1024;
// An entry file larger than this is not read; it counts as unparsable.
constexpr std::uintmax_t kMaxEntryFileBytes = 64ull * 1024 * 1024;
// Age is what tells a dead writer's temporary from one being written right now; too short a limit
// could delete a file just before its rename.
constexpr std::uint64_t kTempFileMaxAgeMs = 10ull * 60 * 1000;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::atomic<bool> g_enabled{true};

// Clamps at the maximum instead of wrapping. The test subtracts because a + b could itself
// overflow: with b = 5, an a above max - 5 gives max.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

struct Counters {
  std::mutex mu;
  // The transparent comparator lets l3_domain_counts search by string_view without building a
  // string.
  std::map<std::string, CacheCounts, std::less<>> by_domain;
};
// The first call initialises the static safely from several threads. As the object is not
// destroyed, a thread still counting during exit finds a live mutex and map.
Counters& counters() {
  static Counters* c = new Counters;  // lives until the process ends
  return *c;
}

void count(const std::string& safe_domain, bool hit) {
  Counters& c = counters();
  std::lock_guard lock(c.mu);
  CacheCounts& n = c.by_domain[safe_domain];
  std::uint64_t& v = hit ? n.hits : n.misses;
  v = sat_add(v, 1);
}


// extension() starts at the last dot, so "a.json.tmp-12-1" gives ".tmp-12-1" and a temporary is
// not taken for an entry.
bool is_entry_name(const fs::path& p) { return p.extension() == ".json"; }
// The writer's temporary files ("<entry>.json.tmp-<pid>-<n>"), and those of
// older versions ("<entry>.json.<pid>-<n>.tmp").
bool is_temp_name(const std::string& name) {
  // Limits the sweep to files named after an entry key; some other ".tmp" file in the folder is
  // not matched.
  if (!name.starts_with("v1:")) return false;
  return name.ends_with(".tmp") || name.find(".json" + std::string(platform::kTempInfix)) != std::string::npos;
}

// The whole file, or nullopt when it cannot be read or is too large.
std::optional<std::string> read_entry_file(const fs::path& path) {
  return platform::read_small_file_or_none(path, kMaxEntryFileBytes);
}

// Entries go through the one writer, whole but not flushed: a crash may cost
// an entry, which is only a miss, and a hit must not pay for a flush or for a
// look at every file of the folder. The writer's leftovers are swept by the
// purge (put and the maintenance task).
Status<std::string> write_entry_file(const fs::path& path, std::string_view text) {
  return platform::replace_file(path, text, 0644, platform::Durability::Unflushed);
}

// For removals whose outcome changes nothing for the caller: a file that stays is judged again by
// the next read or purge.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

Status<> create_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(AppError::internal("创建 L3 业务缓存目录失败: " + ec.message()));
  return {};
}

// Lists the regular files directly in dir, calling fn(path, name) for each.
Status<> for_each_file(const fs::path& dir, const std::function<void(const fs::directory_entry&)>& fn) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(AppError::internal("读取 L3 业务缓存目录失败: " + ec.message()));
  // The error is tested again after the loop, because a failed increment may leave the iterator
  // equal to the end and so stop the loop before the inner test runs.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fn(*it);
  }
  if (ec) return Err(AppError::internal("遍历 L3 业务缓存目录失败: " + ec.message()));
  return {};
}

// Takes whole numbers from 0 up, whether the library holds them as signed or unsigned. Negative
// numbers, fractions, floats such as 5.0 and other types give nullopt.
std::optional<std::uint64_t> read_u64(const nlohmann::json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
  return std::nullopt;
}

// The cache is an optimisation: a folder or entry that cannot be made, read or
// written costs the saving, never the answer. The first such failure of the
// process (a request's or the periodic maintenance's) is a warning; the ones
// after it, which would repeat it on every request or pass, go to the debug
// log.
void warn_once(const std::string& text) {
  static std::atomic<bool> warned{false};
  // exchange lets exactly one caller see false, even when two threads fail at the same moment.
  if (!warned.exchange(true)) {
    log::warn(kModuleTarget, text);
  } else {
    log::debug(kModuleTarget, text);
  }
}

void cache_unusable(const AppError& why) {
  warn_once(why.to_string() + " (L3 business cache skipped; the answer is served without it)");
}

}  // namespace

std::uint64_t wall_clock_ms() {
  const std::int64_t ms = now_ms();
  // Cast directly, a negative time would become a huge unsigned one and make entries look expired.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool l3_enabled() { return g_enabled.load(std::memory_order_acquire); }
// get and put read the switch once, at their start; a call already past that test finishes its
// file work after the switch goes off.
void set_l3_enabled(bool on) { g_enabled.store(on, std::memory_order_release); }

fs::path app_cache_root() { return platform::cache_root(); }
fs::path l3_cache_dir() { return app_cache_root() / "l3_business"; }

// "Hub/v2.1" becomes "hub_v2_1". Different domains can meet in one result: "a.b" and "a/b" both
// give "a_b" and then share entries and counters. Applying it to its own result changes nothing.
std::string l3_safe_domain(std::string_view domain) {
  const std::string_view trimmed = trim(domain);
  if (trimmed.empty()) return "generic";
  std::string out;
  for (std::size_t i = 0; i < trimmed.size();) {
    const unsigned char c = static_cast<unsigned char>(trimmed[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '_';
    }
    // One "_" per character: skip the continuation bytes of a multi-byte one.
    ++i;
    // In UTF-8 a byte from 0xC0 up starts a multi-byte character and bytes of the form 10xxxxxx
    // continue it. A stray continuation byte with no start before it gets its own "_".
    if (c >= 0xC0) {
      while (i < trimmed.size() && (static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

std::string l3_canonical_key_text(const nlohmann::json& key) {
  // nlohmann::json keeps object members in a std::map, which orders names by
  // their bytes (char_traits compares as unsigned char), at every depth.
  try {
    return key.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// safe_domain must already have come through l3_safe_domain, since it goes into a file name as it
// stands.
std::string l3_entry_key(std::string_view safe_domain, const nlohmann::json& key) {
  std::string hashed(safe_domain);
  hashed += l3_canonical_key_text(key);
  return "v" + std::to_string(kSchemaVersion) + ":" + std::string(safe_domain) + ":" + sha256_hex(hashed);
}

fs::path l3_entry_path(const fs::path& dir, std::string_view domain, const nlohmann::json& key) {
  return dir / (l3_entry_key(l3_safe_domain(domain), key) + ".json");
}

std::string l3_entry_to_text(const L3BusinessCacheEntry& e) {
  // Keeps insertion order, which is the order parse_l3_entry expects of the array form. dump
  // throws on a string that is not valid UTF-8, which put catches.
  nlohmann::ordered_json j;
  j["schema_version"] = e.schema_version;
  j["domain"] = e.domain;
  j["key"] = e.key;
  j["created_at_ms"] = e.created_at_ms;
  j["updated_at_ms"] = e.updated_at_ms;
  j["last_access_ms"] = e.last_access_ms;
  j["expires_at_ms"] = e.expires_at_ms;
  j["payload"] = e.payload;
  return j.dump();
}

Result<L3BusinessCacheEntry, std::string> parse_l3_entry(std::string_view text) {
  auto parsed = try_parse_json_bounded(text);
  if (!parsed) return Err{std::string("entry is not JSON")};
  // The order is a contract: v is filled in it from an object and by position from an array, and
  // the code below reads 0 to 2, 3 to 6 and 7 by index.
  static constexpr const char* kNames[] = {"schema_version", "domain",         "key",           "created_at_ms",
                                           "updated_at_ms",  "last_access_ms", "expires_at_ms", "payload"};
  // Points into *parsed, which must stay alive and unchanged until the entry is filled.
  std::vector<const nlohmann::json*> v;
  if (parsed->is_object()) {
    for (const char* name : kNames) {
      auto it = parsed->find(name);
      if (it == parsed->end()) return Err{std::string("missing member ") + name};
      v.push_back(&*it);
    }
  } else if (parsed->is_array() && parsed->size() == 8) {
    for (const auto& x : *parsed) v.push_back(&x);
  } else {
    return Err{std::string("entry is neither an object nor eight values")};
  }
  L3BusinessCacheEntry e;
  const auto schema = read_u64(*v[0]);
  // Checked before the narrowing cast, which would turn 4294967297 into 1. Any 32-bit version
  // parses; get keeps versions apart through the "v1:" in the entry key.
  if (!schema || *schema > std::numeric_limits<std::uint32_t>::max()) return Err{std::string("bad schema_version")};
  if (!v[1]->is_string() || !v[2]->is_string()) return Err{std::string("domain and key must be texts")};
  e.schema_version = static_cast<std::uint32_t>(*schema);
  e.domain = v[1]->get<std::string>();
  e.key = v[2]->get<std::string>();
  std::uint64_t* times[] = {&e.created_at_ms, &e.updated_at_ms, &e.last_access_ms, &e.expires_at_ms};
  // Times start at position 3, so i = 2 reads v[5], last_access_ms.
  for (int i = 0; i < 4; ++i) {
    const auto t = read_u64(*v[3 + i]);
    if (!t) return Err{std::string("bad time member ") + kNames[3 + i]};
    *times[i] = *t;
  }
  e.payload = *v[7];
  return e;
}

CacheCounts l3_counter_totals() {
  Counters& c = counters();
  std::lock_guard lock(c.mu);
  // Summed under one lock, so hits and misses belong to the same moment.
  CacheCounts sum;
  for (const auto& [domain, n] : c.by_domain) {
    sum.hits = sat_add(sum.hits, n.hits);
    sum.misses = sat_add(sum.misses, n.misses);
  }
  return sum;
}

CacheCounts l3_domain_counts(std::string_view safe_domain) {
  Counters& c = counters();
  std::lock_guard lock(c.mu);
  auto it = c.by_domain.find(safe_domain);
  // Unlike count, a lookup does not add an unknown domain to the map.
  return it == c.by_domain.end() ? CacheCounts{} : it->second;
}

std::uint64_t l3_size_cap_bytes() {
  const char* raw = std::getenv("VESMAR_L3_BIZ_MAX_BYTES");
  if (!raw) return kDefaultCapBytes;
  const auto v = parse_u64(trim(raw));
  // 67108864 (64 MiB) is accepted; 67108863, a text that does not parse and an empty one give the
  // default.
  return v && *v >= kMinCapBytes ? *v : kDefaultCapBytes;
}

Result<std::uint64_t> l3_purge_expired(const fs::path& dir, std::uint64_t now_ms) {
  std::error_code ec;
  // A folder not made yet holds nothing to purge, which is success and not a failure.
  if (!fs::exists(dir, ec)) return std::uint64_t{0};
  std::uint64_t removed = 0;
  auto listed = for_each_file(dir, [&](const fs::directory_entry& e) {
    const fs::path& p = e.path();
    // Tested before the entry name, and not part of the returned count.
    if (is_temp_name(p.filename().string())) {
      // A writer that died between writing and renaming left this behind.
      std::error_code tec;
      const auto mtime = fs::last_write_time(p, tec);
      // The writer may have renamed the file since it was listed; then there is nothing to sweep.
      if (tec) return;
      // file_clock may count from another epoch, so the time is converted to the system clock
      // before it is compared with now_ms.
      const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::file_clock::to_sys(mtime).time_since_epoch());
      const std::uint64_t written = age.count() < 0 ? 0 : static_cast<std::uint64_t>(age.count());
      // The first test guards the unsigned subtraction: a file dated after now_ms would otherwise
      // wrap to an enormous age. An age of exactly 600000 ms stays, 600001 goes.
      if (now_ms > written && now_ms - written > kTempFileMaxAgeMs) remove_quietly(p);
      return;
    }
    if (!is_entry_name(p)) return;
    const auto text = read_entry_file(p);
    if (!text) return;
    const auto entry = parse_l3_entry(*text);
    // An entry lives while now is below its expiry, the same boundary as in get, so one stored
    // with a ttl of 0 is already expired in its own millisecond. An entry that did not parse falls
    // through to removal.
    if (entry && now_ms < entry->expires_at_ms) return;
    std::error_code rec;
    // remove answers false when another process was faster, so the count covers files this call
    // removed.
    if (fs::remove(p, rec)) removed = sat_add(removed, 1);
  });
  if (!listed) return Err(listed.error());
  return removed;
}

Status<> l3_enforce_size_cap(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  const std::uint64_t cap = l3_size_cap_bytes();
  struct Record {
    fs::path path;
    std::uint64_t size;
    std::uint64_t last_access;
  };
  std::vector<Record> records;
  std::uint64_t total = 0;
  auto listed = for_each_file(dir, [&](const fs::directory_entry& e) {
    if (!is_entry_name(e.path())) return;
    std::error_code sec;
    const auto size = fs::file_size(e.path(), sec);
    if (sec) return;
    const auto text = read_entry_file(e.path());
    if (!text) return;
    const auto entry = parse_l3_entry(*text);
    // The access time is inside the file, so each enforcement reads the entries in full. An
    // unparsable one gets time 0 and is evicted first.
    records.push_back({e.path(), size, entry ? entry->last_access_ms : 0});
    total = sat_add(total, size);
  });
  if (!listed) return Err(listed.error());
  if (total <= cap) return {};
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.last_access < b.last_access; });
  // With a cap of 64 MiB and three 30 MiB files last used at 10, 20 and 30, the total is 90;
  // removing the file used at 10 leaves 60 and the loop stops.
  for (const auto& r : records) {
    if (total <= cap) break;
    std::error_code rec;
    // A failed removal leaves total as it was, so the loop goes on to the next oldest file.
    if (fs::remove(r.path, rec)) total = total > r.size ? total - r.size : 0;
  }
  return {};
}

Status<> l3_maintenance_pass(const fs::path& dir, std::uint64_t now_ms) {
  if (auto made = create_dir(dir); !made) return made;
  // Purging comes first so that expired entries do not fill the cap and push live ones out.
  if (auto purged = l3_purge_expired(dir, now_ms); !purged) return Err(purged.error());
  return l3_enforce_size_cap(dir);
}

DiskBusinessCache::DiskBusinessCache(std::function<fs::path()> dir, CacheClock clock)
    : dir_(std::move(dir)), clock_(std::move(clock)) {}

// No path here answers an error: a failure becomes an empty answer and a counted miss. With the
// switch off the answer is empty too, but nothing is counted.
Result<std::optional<nlohmann::json>> DiskBusinessCache::get(std::string_view domain, const nlohmann::json& key) {
  using Answer = std::optional<nlohmann::json>;
  if (!l3_enabled()) return Answer();
  const std::string safe = l3_safe_domain(domain);
  const std::string entry_key = l3_entry_key(safe, key);
  const fs::path dir = dir_();
  if (auto made = create_dir(dir); !made) {
    cache_unusable(made.error());
    count(safe, false);
    return Answer();
  }
  const fs::path path = dir / (entry_key + ".json");
  const log::Fields fields = {{"domain", safe}, {"key", entry_key}};
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    count(safe, false);
    log::debug(kLogTarget, "cache miss (not found)", fields);
    return Answer();
  }
  const auto text = read_entry_file(path);
  auto entry = text ? parse_l3_entry(*text) : Err{std::string("unreadable")};
  // The file name is only a digest: an entry answers for the key it was
  // written for, so a file that holds another key's entry (copied or renamed
  // over this one) is no entry of this key.
  if (entry && (entry->key != entry_key || entry->domain != safe)) entry = Err{std::string("entry of another key")};
  if (!entry) {
    // Removing the bad file lets the next get stop at the existence test instead of parsing it
    // again.
    remove_quietly(path);
    count(safe, false);
    return Answer();
  }
  const std::uint64_t now = clock_();
  if (now >= entry->expires_at_ms) {
    remove_quietly(path);
    count(safe, false);
    log::debug(kLogTarget, "cache miss (expired)", fields);
    return Answer();
  }
  // Only the access time moves; the expiry stays, so hits do not prolong an entry. The write
  // result is ignored because the payload is already in memory, and a failed write only leaves the
  // eviction order stale.
  entry->last_access_ms = now;
  (void)write_entry_file(path, l3_entry_to_text(*entry));
  count(safe, true);
  log::debug(kLogTarget, "cache hit", fields);
  // Moved out last, since the rewrite above still needed the payload.
  return Answer(std::move(entry->payload));
}

Status<> DiskBusinessCache::put(std::string_view domain, const nlohmann::json& key, const nlohmann::json& payload,
                                std::chrono::seconds ttl) {
  if (!l3_enabled()) return {};
  const std::string safe = l3_safe_domain(domain);
  const std::string entry_key = l3_entry_key(safe, key);
  const fs::path dir = dir_();
  const auto skipped = [](const AppError& why) {
    cache_unusable(why);
    return Status<>{};
  };
  if (auto made = create_dir(dir); !made) return skipped(made.error());
  const std::uint64_t now = clock_();
  if (auto purged = l3_purge_expired(dir, now); !purged) return skipped(purged.error());
  const std::uint64_t ttl_secs = ttl.count() < 0 ? 0 : static_cast<std::uint64_t>(ttl.count());
  // 300 seconds become 300000 ms. A ttl too large to multiply is clamped, and sat_add then keeps
  // the expiry at the maximum instead of wrapping into the past.
  const std::uint64_t ttl_ms = ttl_secs > kU64Max / 1000 ? kU64Max : ttl_secs * 1000;
  // A repeated put replaces the whole file, so the creation time starts anew as well.
  L3BusinessCacheEntry entry{kSchemaVersion, safe, entry_key, now, now, now, sat_add(now, ttl_ms), payload};
  std::string text;
  try {
    text = l3_entry_to_text(entry);
  } catch (const nlohmann::json::exception& e) {
    return skipped(AppError::internal(std::string("序列化 L3 缓存条目失败: ") + e.what()));
  }
  if (auto written = write_entry_file(dir / (entry_key + ".json"), text); !written) {
    return skipped(AppError::internal("写入 L3 缓存失败: " + written.error()));
  }
  // Runs after the write so that the new entry counts towards the total. The entry is already
  // stored here, so a failure is only logged.
  if (auto capped = l3_enforce_size_cap(dir); !capped) return skipped(capped.error());
  log::debug(kLogTarget, "cache put", {{"domain", safe}, {"key", entry_key}, {"ttl_secs", ttl_secs}});
  return {};
}

// mu guards stopping alone; passes is atomic so that it can be read while a pass runs.
struct L3MaintenanceTask::State {
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::atomic<std::uint64_t> passes{0};
  std::thread thread;
};

L3MaintenanceTask::L3MaintenanceTask(std::function<fs::path()> dir, CacheClock clock,
                                     std::chrono::milliseconds interval)
    : state_(std::make_shared<State>()) {
  // The thread holds its own reference to the state, and the directory and clock functions are
  // called on this thread in every pass.
  state_->thread = std::thread([s = state_, dir = std::move(dir), clock = std::move(clock), interval] {
    std::unique_lock lock(s->mu);
    while (!s->stopping) {
      // Released during the pass so that stop() can set the flag at once instead of blocking on
      // file work.
      lock.unlock();
      if (auto done = l3_maintenance_pass(dir(), clock()); !done) {
        warn_once("L3 business cache maintenance failed: " + done.error().to_string());
      }
      // Failed passes count too.
      s->passes.fetch_add(1);
      lock.lock();
      // The predicate is tested before sleeping, so a stop made during the pass is not missed, and
      // a spurious wake-up does not start an early pass. The interval runs from the end of one
      // pass to the start of the next.
      s->wake.wait_for(lock, interval, [&] { return s->stopping; });
    }
  });
}

L3MaintenanceTask::~L3MaintenanceTask() { stop(); }

void L3MaintenanceTask::stop() {
  {
    std::lock_guard lock(state_->mu);
    // Set under the mutex, so it cannot fall between the task's test of the flag and its sleep,
    // where the notification would be lost for a whole interval.
    state_->stopping = true;
  }
  state_->wake.notify_all();
  // After an explicit stop() the destructor calls this again; the thread is no longer joinable
  // then and the join is skipped.
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint64_t L3MaintenanceTask::passes() const { return state_->passes.load(); }

std::unique_ptr<L3MaintenanceTask> spawn_l3_maintenance_task() {
  return std::make_unique<L3MaintenanceTask>(l3_cache_dir, wall_clock_ms, std::chrono::seconds(300));
}

}  // namespace norvix
