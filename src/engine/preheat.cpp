/*
 * Loads, holds and saves preheat settings and usage records as two JSON files, and works out how
 * much memory a preheat may reserve. Text from disk goes through parsers that throw internally but
 * return a Result, and the parsed value then replaces the held one. Changes travel the other way,
 * through a JSON builder and write_file. The file mutex spans the whole disk step, while the two
 * value mutexes cover just the copy or change in memory, so snapshots do not wait for file I/O.
 * The reserve and environment helpers at the end share no state with the manager.
 */
#include "engine/preheat.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/env.h"
#include "base/json_bounded.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/replace_file.h"
#include "platform/small_file.h"

namespace norvix {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tarvel::commands::preheat";
// Settings files are small; anything larger is not ours.
constexpr std::uintmax_t kMaxPreheatFileBytes = 4u * 1024 * 1024;

// Returns a reference into `obj`, which must outlive it. The exception is turned into an error
// result by the parse functions.
const nlohmann::json& field(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) throw std::invalid_argument(std::string("missing field `") + name + "`");
  return *it;
}

template <class T>
T typed(const nlohmann::json& v, const char* name) {
  try {
    return v.get<T>();
  } catch (const std::exception&) {
    // The library's own exception is replaced so that the message names the field.
    throw std::invalid_argument(std::string("invalid type for field `") + name + "`: " + std::string(v.type_name()));
  }
}

std::uint64_t u64_field(const nlohmann::json& v, const char* name) {
  // Checked before the conversion because the library would convert other numbers silently: -1
  // would become 18446744073709551615 and 2.5 would become 2.
  if (!v.is_number_unsigned()) {
    throw std::invalid_argument(std::string("invalid type for field `") + name + "`: expected u64");
  }
  return v.get<std::uint64_t>();
}

// Accepts a plain string such as "custom" and also a one-key object with a null value, {"custom":
// null}. In any other shape the name stays empty, matches nothing, and the error quotes the JSON
// itself.
PreheatStrategy parse_strategy(const nlohmann::json& v) {
  std::optional<std::string> name;
  if (v.is_string()) name = v.get<std::string>();
  if (v.is_object() && v.size() == 1 && v.begin()->is_null()) name = v.begin().key();
  if (name == "frequency") return PreheatStrategy::Frequency;
  if (name == "custom") return PreheatStrategy::Custom;
  if (name == "predictive") return PreheatStrategy::Predictive;
  throw std::invalid_argument("unknown variant `" + name.value_or(v.dump()) +
                              "`, expected one of `frequency`, `custom`, `predictive`");
}

nlohmann::json parse_object(std::string_view text) {
  nlohmann::json doc = parse_json_bounded(text);
  if (!doc.is_object()) throw std::invalid_argument("expected a JSON object");
  return doc;
}

}  // namespace

// These names must match the ones parse_strategy accepts, or a saved settings file could not be
// read back.
std::string_view preheat_strategy_name(PreheatStrategy strategy) {
  switch (strategy) {
    case PreheatStrategy::Frequency: return "frequency";
    case PreheatStrategy::Custom: return "custom";
    case PreheatStrategy::Predictive: return "predictive";
  }
  // Reached just for a value outside the enumerators.
  return "predictive";
}

Result<PreheatConfig, std::string> parse_preheat_config(std::string_view text) {
  try {
    const nlohmann::json doc = parse_object(text);
    PreheatConfig c;
    c.enabled = typed<bool>(field(doc, "enabled"), "enabled");
    c.max_preheat_models = u64_field(field(doc, "max_preheat_models"), "max_preheat_models");
    c.strategy = parse_strategy(field(doc, "strategy"));
    // This field and timeout_secs may be absent and then keep their defaults, an empty list and
    // 300. If present they must have the right type, so null is refused. The three fields above
    // are required.
    if (auto it = doc.find("custom_models"); it != doc.end()) {
      c.custom_models = typed<std::vector<std::string>>(*it, "custom_models");
    }
    if (auto it = doc.find("timeout_secs"); it != doc.end()) c.timeout_secs = u64_field(*it, "timeout_secs");
    return c;
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  }
}

Result<ModelUsageRecords, std::string> parse_model_usage_records(std::string_view text) {
  try {
    const nlohmann::json doc = parse_object(text);
    ModelUsageRecords out;
    // One bad record refuses the whole file, so a partly read set never replaces the records held.
    // The map key and the record's model_id are not compared.
    for (const auto& [key, v] : doc.items()) {
      if (!v.is_object()) throw std::invalid_argument("invalid type for record `" + key + "`: expected an object");
      ModelUsageRecord r;
      r.model_id = typed<std::string>(field(v, "model_id"), "model_id");
      r.usage_count = u64_field(field(v, "usage_count"), "usage_count");
      r.last_used = u64_field(field(v, "last_used"), "last_used");
      const auto& avg = field(v, "avg_inference_time");
      // Integers are accepted too, so an average written as 12 reads as 12.0.
      if (!avg.is_number()) throw std::invalid_argument("invalid type for field `avg_inference_time`: expected f64");
      r.avg_inference_time = avg.get<double>();
      out[key] = std::move(r);
    }
    return out;
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  }
}

nlohmann::ordered_json preheat_config_json(const PreheatConfig& c) {
  return {{"enabled", c.enabled},
          {"max_preheat_models", c.max_preheat_models},
          {"strategy", std::string(preheat_strategy_name(c.strategy))},
          {"custom_models", c.custom_models},
          {"timeout_secs", c.timeout_secs}};
}

nlohmann::ordered_json model_usage_records_json(const ModelUsageRecords& records) {
  // Created as an object explicitly: with no records a default value would be written as null,
  // which parse_object refuses.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [id, r] : records) {
    out[id] = {{"model_id", r.model_id},
               {"usage_count", r.usage_count},
               {"last_used", r.last_used},
               {"avg_inference_time", r.avg_inference_time}};
  }
  return out;
}

// The settings path is derived from usage_path_, which works because usage_path_ is declared first
// and so initialised first.
PreheatManager::PreheatManager(fs::path usage_records_path)
    : usage_path_(std::move(usage_records_path)), config_path_(usage_path_.parent_path() / kPreheatConfigFile) {}

std::optional<PreheatManager::FileStamp> PreheatManager::stamp_of(const fs::path& path) {
  struct stat st {};
  // Any stat failure counts as no file, not just a missing one.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

namespace {
// Reads and parses the file when it exists and its stamp differs from
// `known`; hands the value to `take` and records the new stamp.
template <class Parse, class Take, class Stamp, class StampOf>
Status<std::string> reload_if_changed(const fs::path& path, std::optional<Stamp>& known, StampOf stamp_of,
                                      Parse parse, Take take) {
  // The stamp is taken before the read. If the file is replaced in between, the older stamp is
  // recorded and the next call reads again; the other order could pair old content with a new
  // stamp and miss the change.
  const auto stamp = stamp_of(path);
  // No file, or an unchanged one, is a success that leaves the held value alone.
  if (!stamp || stamp == known) return {};
  auto text = platform::read_small_file(path, kMaxPreheatFileBytes);
  if (!text) {
    // Gone meanwhile, or a FIFO or folder in the file's place: no file.
    const auto fault = text.error().fault;
    if (fault == platform::SmallFileFault::Missing || fault == platform::SmallFileFault::NotRegular) return {};
    return Err{path.string() + ": " + text.error().message};
  }
  auto parsed = parse(*text);
  // Returning before the stamp is recorded means a file that fails to parse is tried again on the
  // next call.
  if (!parsed) return Err{parsed.error()};
  take(std::move(*parsed));
  known = stamp;
  return {};
}
}  // namespace

Status<std::string> PreheatManager::load_preheat_files() {
  std::lock_guard files(file_mu_);
  auto config = reload_if_changed(config_path_, config_stamp_, stamp_of, parse_preheat_config,
                                  [this](PreheatConfig c) {
                                    // Locked for the move alone; reading and parsing are already
                                    // done by then.
                                    std::unique_lock lock(config_mu_);
                                    config_ = std::move(c);
                                  });
  if (!config.ok()) return config;
  return reload_if_changed(usage_path_, usage_stamp_, stamp_of, parse_model_usage_records,
                           [this](ModelUsageRecords r) {
                             std::lock_guard lock(usage_mu_);
                             usage_ = std::move(r);
                           });
}

PreheatConfig PreheatManager::config_snapshot() const {
  // Shared, so several readers can copy the settings at once.
  std::shared_lock lock(config_mu_);
  return config_;
}

ModelUsageRecords PreheatManager::usage_snapshot() const {
  std::lock_guard lock(usage_mu_);
  return usage_;
}

Status<std::string> PreheatManager::write_file(const fs::path& path, const nlohmann::ordered_json& doc,
                                               std::optional<FileStamp>& stamp) {
  // A model id with invalid UTF-8 is written with replacement characters instead of making the
  // dump throw.
  const std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Err{std::string(std::strerror(ec.value())) + ": " + path.parent_path().string()};
  if (auto written = platform::replace_file(path, text); !written) return written;
  // Records our own write, so the next load does not read it back. After a failed write the old
  // stamp stays. If the stat fails, the stamp is empty and the next load reads the file.
  stamp = stamp_of(path);
  return {};
}

// Call with file_mu_ held and usage_mu_ free: usage_snapshot locks usage_mu_ itself, and a
// std::mutex cannot be locked twice by one thread.
Status<std::string> PreheatManager::write_usage_locked() {
  return write_file(usage_path_, model_usage_records_json(usage_snapshot()), usage_stamp_);
}

Status<std::string> PreheatManager::update_preheat_config(PreheatConfig config) {
  // Under the file mutex, so no read of a changed file slips in between.
  std::lock_guard files(file_mu_);
  // The settings held change only once the file holds them: a failed write
  // leaves the running value as the file still has it.
  if (auto w = write_file(config_path_, preheat_config_json(config), config_stamp_); !w.ok()) return w;
  {
    // Taken inside file_mu_, the order used throughout; the block releases it before the records
    // are written.
    std::unique_lock lock(config_mu_);
    config_ = std::move(config);
  }
  // The settings are stored and taken: that is the answer. Records that
  // cannot be written now are written with the next change.
  if (auto w = write_usage_locked(); !w.ok()) log::warn(kLogTarget, "写入预热使用记录失败: " + w.error());
  return {};
}

void PreheatManager::record_preheat_usage(const std::string& model_id, std::uint64_t elapsed_ms,
                                          std::uint64_t now_unix_secs) {
  std::lock_guard files(file_mu_);
  {
    // The block ends this lock before write_usage_locked needs the same mutex.
    std::lock_guard lock(usage_mu_);
    // An existing record is left as it is. A new one starts at zero, so its first average is
    // simply the elapsed time.
    auto [it, inserted] = usage_.try_emplace(model_id, ModelUsageRecord{model_id, 0, 0, 0.0});
    ModelUsageRecord& r = it->second;
    const double old = static_cast<double>(r.usage_count);
    // Running mean weighted by the count before this run, so it must come before the increment: 2
    // runs averaging 100 ms and a new one of 400 ms give (200 + 400) / 3 = 200.
    r.avg_inference_time = (r.avg_inference_time * old + static_cast<double>(elapsed_ms)) / (old + 1.0);
    // Stays at the maximum instead of wrapping to 0, which would discard the weight of the
    // average.
    if (r.usage_count != UINT64_MAX) ++r.usage_count;
    r.last_used = now_unix_secs;
  }
  (void)write_usage_locked();
}

// Example: total 32768 at fraction 0.7 gives a cap of 22937; with usable 24000 and need 16000 the
// headroom is 6937. Available 25001 allows 20500, so the headroom drops to 4500, which rounds down
// to 4480.
std::uint64_t preheat_reserve_mb(const PreheatReserveInputs& in) {
  // Fractions outside the range are pulled in: 0.2 counts as 0.5, and 1.0 as 0.98.
  const double clamped = std::min(std::max(in.fraction, 0.5), 0.98);
  const auto cap = static_cast<std::uint64_t>(std::floor(clamped * static_cast<double>(in.total)));
  const std::uint64_t limit = std::min(in.usable, cap);
  // Compared first because the values are unsigned: a need above the limit would otherwise wrap to
  // a huge headroom.
  std::uint64_t headroom = limit > in.need ? limit - in.need : 0;
  if (in.available_limit) {
    const auto avail = static_cast<std::uint64_t>(std::floor(static_cast<double>(in.available) * 0.82));
    headroom = std::min(headroom, avail > in.need ? avail - in.need : 0);
  }
  // Rounded down so the reserve never exceeds the headroom, in finer steps when it is small: 63
  // gives 0, 200 gives 192, 300 gives 256.
  if (headroom < 64) return 0;
  if (headroom < 256) return headroom / 64 * 64;
  return headroom / 128 * 128;
}

bool preheat_reserve_available_limit() {
  const auto v = read_env("VESMAR_PREHEAT_RESERVE_STRICT");
  if (!v) return true;
  const std::string word = ascii_lower(trim(*v));
  return !(word == "0" || word == "false" || word == "no" || word == "off");
}

namespace {
// The untrimmed value as a decimal number of type T, or nullopt.
template <class T>
std::optional<T> env_decimal(std::string_view name) {
  const auto v = read_env(name);
  if (!v || v->empty()) return std::nullopt;
  T out{};
  const auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out, 10);
  // The whole value must be digits: "64MB", " 64" and "+64" are refused, as is a number too large
  // for T.
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return out;
}
}  // namespace

std::uint64_t preheat_keep_slack_mb() {
  const auto v = env_decimal<std::uint64_t>("VESMAR_PREHEAT_RESERVE_KEEP_SLACK_MB");
  // A value out of range is not clamped to the nearest bound: 200 gives 1024, not 256.
  return v && *v >= 256 && *v <= 32768 ? *v : 1024;
}

std::uint32_t preheat_warmup_tokens() {
  const auto v = env_decimal<std::uint32_t>("VESMAR_PREHEAT_WARMUP_TOKENS");
  // Here too the default replaces a value out of range: 1000 gives 32, not 512.
  return v && *v >= 1 && *v <= 512 ? *v : 32;
}

}  // namespace norvix
