/*
 * Holds the upgrade state of each model family in memory and mirrors it to the store. A change
 * goes through the registry, which writes the row first and the map entry second under one writer
 * lock, while reads take only the short map lock. The detector thread compares the current stack
 * fingerprint with the one in the family's newest detection event and, when they differ, records a
 * new state and event. Free functions wrap one process-wide registry, whose store arrives through
 * a set-once cell and may come after the registry is built.
 */
#include "inference/upgrade_registry.h"

#include <atomic>
#include <random>

#include <nlohmann/json.hpp>

#include "base/json_bounded.h"
#include "base/log.h"
#include "base/text.h"
#include "inference/mlx_stack_versions.h"
#include "storage/app_store.h"

namespace norvix {
namespace {

constexpr std::string_view kLogTarget = "upgrade_state";

// A clock before the epoch gives 0, since a negative value cast to unsigned would become a huge
// timestamp.
std::uint64_t now_unsigned_ms() {
  const auto ms = now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A set-once cell for a shared store.
struct StoreCell {
  std::mutex mu;
  std::shared_ptr<AppStore> store;
  // Setting null on an empty cell leaves it open, so a later real store is still accepted.
  void set(std::shared_ptr<AppStore> s) {
    std::lock_guard lock(mu);
    if (!store) store = std::move(s);
  }
  // Answers a copy of the shared pointer, so the caller's store stays alive after the lock is
  // released.
  std::shared_ptr<AppStore> get() {
    std::lock_guard lock(mu);
    return store;
  }
};

// A function-local static is built on first use and thread-safely, so callers don't depend on the
// start-up order of other files.
StoreCell& upgrade_cell() {
  static StoreCell c;
  return c;
}
StoreCell& global_cell() {
  static StoreCell c;
  return c;
}

}  // namespace

// The enum value is the index into the name table, so both must keep the same order: CanaryFailed
// is 6 and entry 6 is "CANARY_FAILED".
std::string_view upgrade_status_name(UpgradeStatus status) {
  return kUpgradeStatusNames[static_cast<std::size_t>(status)];
}

std::optional<std::string> normalize_family_key(std::string_view family) {
  auto key = ascii_lower(trim(family));
  if (key.empty()) return std::nullopt;
  return key;
}

std::string new_upgrade_id() {
  // One generator per thread, so concurrent callers need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const auto v = rng();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
  // The high half of the byte is replaced and the low half stays random: 0xab becomes 0x4b. Byte 8
  // below keeps six random bits: 0xff becomes 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "upg_";
  for (auto b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0f];
  }
  return id;
}

// The caller must hold writer_mu_. map_mu_ is taken only after the row write, so readers don't
// wait for SQLite. A failed write is logged and the entry is still updated, which leaves the
// registry ahead of the table until a later write succeeds.
void UpgradeStateRegistry::write_locked(const UpgradeStateRecord& record) {
  if (auto store = store_ ? store_() : nullptr) {
    if (auto saved = upsert_upgrade_state_row(*store, record); !saved) {
      log::warn(kLogTarget, "upgrade state write failed",
                {{"model_family", record.model_family}, {"error", saved.error().message()}});
    }
  }
  std::lock_guard lock(map_mu_);
  records_[record.model_family] = record;
}

std::optional<UpgradeStateRecord> UpgradeStateRegistry::set_state(std::string_view family, UpgradeStatus status,
                                                                  std::string stage,
                                                                  std::optional<std::string> error_summary,
                                                                  std::optional<std::string> upgrade_id) {
  auto key = normalize_family_key(family);
  if (!key) return std::nullopt;
  // Held from the read of the old record to the write of the new one; otherwise two callers could
  // both find no id and create different ones.
  std::lock_guard writer(writer_mu_);
  UpgradeStateRecord record;
  {
    std::lock_guard lock(map_mu_);
    if (auto it = records_.find(*key); it != records_.end()) record = it->second;
  }
  // An empty id means the family has no record yet. With an existing id the `upgrade_id` argument
  // is ignored, so the steps of one upgrade share its id.
  if (record.upgrade_id.empty()) {
    record.upgrade_id = upgrade_id ? std::move(*upgrade_id) : new_upgrade_id();
    record.model_family = *key;
  }
  record.status = std::string(upgrade_status_name(status));
  record.stage = std::move(stage);
  record.error_summary = std::move(error_summary);
  record.updated_at_ms = now_unsigned_ms();
  write_locked(record);
  return record;
}

std::optional<UpgradeStateRecord> UpgradeStateRegistry::read(std::string_view family) {
  auto key = normalize_family_key(family);
  if (!key) return std::nullopt;
  std::lock_guard lock(map_mu_);
  auto it = records_.find(*key);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// Replaces the whole record, id included, which set_state can't do. The family is used as the key
// unchanged, so it must already be normalised or read() won't find it.
void UpgradeStateRegistry::persist(const UpgradeStateRecord& record) {
  std::lock_guard writer(writer_mu_);
  write_locked(record);
}

// Needs a normalised family as persist() does. The locks are taken in the same order as in the
// other writers, writer_mu_ before map_mu_, which rules out a deadlock between them.
void UpgradeStateRegistry::insert_restored(UpgradeStateRecord record) {
  std::lock_guard writer(writer_mu_);
  std::lock_guard lock(map_mu_);
  auto key = record.model_family;
  records_[std::move(key)] = std::move(record);
}

void set_upgrade_store_handle(std::shared_ptr<AppStore> store) { upgrade_cell().set(std::move(store)); }
std::shared_ptr<AppStore> upgrade_store_handle() { return upgrade_cell().get(); }
void set_global_app_store(std::shared_ptr<AppStore> store) { global_cell().set(std::move(store)); }
std::shared_ptr<AppStore> global_app_store() { return global_cell().get(); }

UpgradeStateRegistry& upgrade_state_registry() {
  // The cell is read at each write, so states set before the store arrives stay in memory and
  // later ones are persisted.
  static UpgradeStateRegistry registry{[] { return upgrade_store_handle(); }};
  return registry;
}

std::optional<UpgradeStateRecord> set_upgrade_state(std::string_view family, UpgradeStatus status, std::string stage,
                                                    std::optional<std::string> error_summary,
                                                    std::optional<std::string> upgrade_id) {
  return upgrade_state_registry().set_state(family, status, std::move(stage), std::move(error_summary),
                                            std::move(upgrade_id));
}

std::optional<UpgradeStateRecord> read_upgrade_state(std::string_view family) {
  return upgrade_state_registry().read(family);
}

void persist_upgrade_state(const UpgradeStateRecord& record) { upgrade_state_registry().persist(record); }

// The application version is part of the text, so a new release counts as a change even with the
// same packages. So does a version that can no longer be read, as "mlx:unknown" differs from a
// known one.
std::string stack_fingerprint_of(const std::optional<std::string>& mlx, const std::optional<std::string>& mlx_lm) {
  return "app:" + std::string(kAppVersion) + "|mlx:" + mlx.value_or("unknown") + "|mlx_lm:" +
         mlx_lm.value_or("unknown");
}

std::string mlx_stack_fingerprint() {
  const auto versions = probe_mlx_stack_versions();
  return stack_fingerprint_of(versions.mlx, versions.mlx_lm);
}

std::optional<std::string> previous_stack_fingerprint(AppStore& store, std::string_view family) {
  auto detail = latest_detection_detail(store, std::string(family));
  // The outer test covers a failed read, the inner one a family without a detection event.
  if (!detail || !*detail) return std::nullopt;
  auto doc = try_parse_json_bounded(**detail);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("fingerprint");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> run_upgrade_detector_check(UpgradeStateRegistry& registry, AppStore& store,
                                                      std::string_view family, const std::string& current) {
  auto key = normalize_family_key(family);
  if (!key) return std::nullopt;
  const auto previous = previous_stack_fingerprint(store, *key);
  // An absent previous fingerprint never equals the current one, so a family's first check records
  // a detection.
  if (previous == current) return std::nullopt;
  const auto id = new_upgrade_id();
  // persist() must come first: set_state keeps an id it finds, so after an earlier upgrade it
  // would go on with the old id instead of this one.
  registry.persist({id, *key, std::string(upgrade_status_name(UpgradeStatus::UpgradeDetected)), "detector",
                    std::nullopt, now_unsigned_ms()});
  registry.set_state(*key, UpgradeStatus::UpgradeDetected, "detector", std::nullopt, id);
  nlohmann::ordered_json detail;
  detail["fingerprint"] = current;
  detail["previous"] = previous ? nlohmann::ordered_json(*previous) : nlohmann::ordered_json(nullptr);
  // This event is what the next check compares with. If it can't be written, that check still sees
  // the old fingerprint and records the change again under another id.
  UpgradeEventRecord event{id, *key, "detector", "detected", detail.dump(), now_ms()};
  if (auto appended = append_upgrade_event(store, event); !appended) {
    log::warn(kLogTarget, "upgrade event write failed", {{"model_family", *key}, {"error", appended.error().message()}});
  }
  log::info(kLogTarget, "runtime upgrade detected", {{"model_family", *key}, {"fingerprint", current}});
  return id;
}

// Zero and negative requests are raised too, so the loop can't spin: 5 gives 60, 61 stays 61.
std::chrono::seconds effective_detector_interval(std::chrono::seconds requested) {
  return requested <= std::chrono::seconds(60) ? std::chrono::seconds(60) : requested;
}

UpgradeDetector::UpgradeDetector(UpgradeStateRegistry& registry, StoreSource store,
                                 std::function<std::string()> fingerprint, std::string family,
                                 std::chrono::seconds interval)
    : registry_(registry),
      store_(std::move(store)),
      fingerprint_(std::move(fingerprint)),
      family_(std::move(family)),
      interval_(effective_detector_interval(interval)) {
  // Started in the body, when every member the loop uses is initialised. The registry is held by
  // reference and must outlive the detector.
  thread_ = std::thread([this] { loop(); });
}

UpgradeDetector::~UpgradeDetector() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so the loop can't miss the notification between testing stop_ and going
    // to sleep.
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void UpgradeDetector::loop() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    // The check runs without mu_, so the destructor can set stop_ meanwhile; its join then waits
    // for the check to end.
    if (auto store = store_ ? store_() : nullptr) {
      run_upgrade_detector_check(registry_, *store, family_, fingerprint_());
    }
    std::unique_lock lock(mu_);
    // True means stop_ was set, false that the interval passed. Spurious wake-ups go back to
    // waiting. The interval counts from the end of a check, not its start.
    if (cv_.wait_for(lock, interval_, [this] { return stop_; })) return;
  }
}

std::unique_ptr<UpgradeDetector> start_upgrade_detector(std::string family, std::chrono::seconds interval) {
  // Events go to the general store, while the registry writes its states through the upgrade
  // store's cell.
  return std::make_unique<UpgradeDetector>(upgrade_state_registry(), [] { return global_app_store(); },
                                           [] { return mlx_stack_fingerprint(); }, std::move(family), interval);
}

}  // namespace norvix
