// Preheat settings and per-model usage records: "preheat_config.json" and
// "model_usage_records.json" in the data directory, and the reserve plan a
// preheat sizes the resident worker's memory reserve with.
//
// PreheatManager is shared (std::shared_ptr) between preheat runs; every
// method is safe from any thread. One file mutex serialises every read and
// write of both files: a write takes its snapshot inside it, so the newest
// state is always written last, and a usage update is persisted before any
// read can run. A file is read again only when it changed on disk (inode,
// size, modification time) since our own last write or read of it, so a read
// never replaces state we hold with an older copy of it. Writes go to a
// temporary file in the same folder, then are renamed over the old one.
// Blocking (file I/O): run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace norvix {

inline constexpr const char* kPreheatConfigFile = "preheat_config.json";
inline constexpr const char* kModelUsageRecordsFile = "model_usage_records.json";
inline constexpr std::size_t kMaxCustomPreheatModels = 32;

enum class PreheatStrategy { Frequency, Custom, Predictive };
// "frequency", "custom", "predictive".
std::string_view preheat_strategy_name(PreheatStrategy strategy);

struct PreheatConfig {
  bool enabled = true;
  std::uint64_t max_preheat_models = 2;
  PreheatStrategy strategy = PreheatStrategy::Frequency;
  std::vector<std::string> custom_models;  // oldest first
  std::uint64_t timeout_secs = 300;
};

struct ModelUsageRecord {
  std::string model_id;
  std::uint64_t usage_count = 0;
  std::uint64_t last_used = 0;  // Unix seconds
  double avg_inference_time = 0.0;  // milliseconds
};
using ModelUsageRecords = std::map<std::string, ModelUsageRecord, std::less<>>;

// Readers of the two files; the error is the reason the text was refused.
Result<PreheatConfig, std::string> parse_preheat_config(std::string_view text);
Result<ModelUsageRecords, std::string> parse_model_usage_records(std::string_view text);
nlohmann::ordered_json preheat_config_json(const PreheatConfig& config);
nlohmann::ordered_json model_usage_records_json(const ModelUsageRecords& records);

class PreheatManager {
 public:
  // The settings file is the sibling of the usage-records file.
  explicit PreheatManager(std::filesystem::path usage_records_path);

  const std::filesystem::path& usage_records_path() const { return usage_path_; }
  const std::filesystem::path& config_path() const { return config_path_; }

  // Reads each file that exists and changed since we last wrote or read it;
  // a missing file leaves the value held unchanged. The first failure ends
  // the call (a settings file already taken stays taken).
  Status<std::string> load_preheat_files();
  PreheatConfig config_snapshot() const;
  ModelUsageRecords usage_snapshot() const;
  // Writes the settings file, takes the settings once it is written, then
  // writes the records file. Only a failed settings write is answered (and
  // leaves the settings held unchanged); a failed records write is logged and
  // the records are written with the next change.
  Status<std::string> update_preheat_config(PreheatConfig config);
  // Counts one completed preheat of the model that took `elapsed_ms`, at
  // `now_unix_secs`, and writes the records file. A failed write is dropped:
  // the records held stay updated and are written with the next change.
  void record_preheat_usage(const std::string& model_id, std::uint64_t elapsed_ms, std::uint64_t now_unix_secs);

 private:
  struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static std::optional<FileStamp> stamp_of(const std::filesystem::path& path);
  // Under file_mu_.
  Status<std::string> write_file(const std::filesystem::path& path, const nlohmann::ordered_json& doc,
                                 std::optional<FileStamp>& stamp);
  Status<std::string> write_usage_locked();

  const std::filesystem::path usage_path_;
  const std::filesystem::path config_path_;

  std::mutex file_mu_;  // taken before config_mu_ / usage_mu_, never after
  std::optional<FileStamp> config_stamp_;  // under file_mu_
  std::optional<FileStamp> usage_stamp_;   // under file_mu_

  mutable std::shared_mutex config_mu_;
  PreheatConfig config_;
  mutable std::mutex usage_mu_;
  ModelUsageRecords usage_;
};

// The reserve plan, all in MiB. `available_limit` applies the
// available-memory limit (floor(available × 0.82) − need) as well.
struct PreheatReserveInputs {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  double fraction = 0.0;
  std::uint64_t usable = 0;
  std::uint64_t need = 0;
  bool available_limit = true;
};
std::uint64_t preheat_reserve_mb(const PreheatReserveInputs& in);

// VESMAR_PREHEAT_RESERVE_STRICT: the available-memory limit applies unless
// the trimmed, lower-cased value is "0", "false", "no" or "off".
bool preheat_reserve_available_limit();
// VESMAR_PREHEAT_RESERVE_KEEP_SLACK_MB within 256..32768, else 1024.
std::uint64_t preheat_keep_slack_mb();
// VESMAR_PREHEAT_WARMUP_TOKENS within 1..512, else 32.
std::uint32_t preheat_warmup_tokens();

}  // namespace norvix
