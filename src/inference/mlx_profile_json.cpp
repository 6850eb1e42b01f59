// The stored profile document: strict reader and compact writer.
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "downloads/strict_json.h"
#include "inference/mlx_profile.h"

namespace norvix {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Two layers: the Err side carries a fault, while a success holding an empty optional means the
// key was absent. The readers below keep these apart so that the caller decides whether absence is
// allowed.
template <class T>
using Read = Result<std::optional<T>, std::string>;

std::string type_fault(std::string_view key, std::string_view expected) {
  return "`" + std::string(key) + "`: expected " + std::string(expected);
}

// The member, or nullptr when it is missing or null (both read as absent).
const Json* member(const Json& obj, const char* key) {
  // The pointer returned below refers into `obj`, so it is good only while that document lives and
  // is not changed.
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Accepts only what nlohmann holds as an unsigned integer, so -1 and 8.0 are refused instead of
// being converted. The value is fetched at 64 bits and compared with the limit of T before it is
// narrowed: for a 32-bit field 4294967295 passes, while 4294967296 is an error and does not wrap
// to 0.
template <class T>
Read<T> read_unsigned(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::optional<T>{};
  constexpr auto max = std::numeric_limits<T>::max();
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > max) {
    return Err{type_fault(key, sizeof(T) == 4 ? "an unsigned 32-bit integer" : "an unsigned 64-bit integer")};
  }
  return std::optional<T>{static_cast<T>(v->get<std::uint64_t>())};
}

// nlohmann answers true to is_number_integer for unsigned values as well, so the first branch has
// to exclude them and in practice takes the negative ones. A parsed 1700000000000 goes through the
// second branch, where the check against INT64_MAX keeps the cast from turning a value such as
// 9223372036854775808 negative.
Read<std::int64_t> read_signed(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::optional<std::int64_t>{};
  if (v->is_number_integer() && !v->is_number_unsigned()) return std::optional{v->get<std::int64_t>()};
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return std::optional{static_cast<std::int64_t>(v->get<std::uint64_t>())};
  }
  return Err{type_fault(key, "a signed 64-bit integer")};
}

Read<bool> read_bool(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::optional<bool>{};
  if (!v->is_boolean()) return Err{type_fault(key, "a boolean")};
  return std::optional{v->get<bool>()};
}

// An empty string counts as present and is kept as an empty text; only a missing or null member
// gives nullopt.
Read<std::string> read_text(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::optional<std::string>{};
  if (!v->is_string()) return Err{type_fault(key, "a text")};
  return std::optional{v->get<std::string>()};
}

// Integers are accepted too, so 42 reads as 42.0.
Read<double> read_number(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::optional<double>{};
  if (!v->is_number()) return Err{type_fault(key, "a number")};
  return std::optional{v->get<double>()};
}

// Assigns the value of a successful read, or returns its error from the caller.
#define NORVIX_READ_INTO(target, expr)              \
  do {                                              \
    auto norvix_read_ = (expr);                     \
    if (!norvix_read_) return Err{std::move(norvix_read_).error()}; \
    target = *norvix_read_;                         \
  } while (0)

// Works in two passes: all members are read first, then the required ones are checked. A wrong
// type is therefore reported ahead of a missing key: with `tunedAtMs` missing and `maxTokens`
// given as text, the error names the type of `maxTokens`. The required members go through local
// optionals because the plain fields of the struct could not show that a key was absent.
Result<MlxTuningRunMeta, std::string> read_run_meta(const Json& obj) {
  if (!obj.is_object()) return Err{type_fault("tuningRunMeta", "an object")};
  MlxTuningRunMeta meta;
  std::optional<std::int64_t> tuned_at;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> use_stream;
  NORVIX_READ_INTO(tuned_at, read_signed(obj, "tunedAtMs"));
  NORVIX_READ_INTO(meta.mlx_version, read_text(obj, "mlxVersion"));
  NORVIX_READ_INTO(meta.mlx_lm_version, read_text(obj, "mlxLmVersion"));
  NORVIX_READ_INTO(max_tokens, read_unsigned<std::uint32_t>(obj, "maxTokens"));
  NORVIX_READ_INTO(use_stream, read_bool(obj, "useStream"));
  NORVIX_READ_INTO(meta.best_generation_tps, read_number(obj, "bestGenerationTps"));
  NORVIX_READ_INTO(meta.best_mlx_cpu_threads, read_unsigned<std::uint32_t>(obj, "bestMlxCpuThreads"));
  NORVIX_READ_INTO(meta.app_version, read_text(obj, "appVersion"));
  NORVIX_READ_INTO(meta.model_hash, read_text(obj, "modelHash"));
  // member() turns null into absent, so a null in one of these three keys is reported as missing.
  if (!tuned_at) return Err{std::string("tuningRunMeta: missing `tunedAtMs`")};
  if (!max_tokens) return Err{std::string("tuningRunMeta: missing `maxTokens`")};
  if (!use_stream) return Err{std::string("tuningRunMeta: missing `useStream`")};
  meta.tuned_at_ms = *tuned_at;
  meta.max_tokens = *max_tokens;
  meta.use_stream = *use_stream;
  return meta;
}

// An empty optional adds no key. ordered_json appends new keys at the end, so the order of the put
// calls and assignments is the order of the written document.
template <class T>
void put(OrderedJson& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

OrderedJson run_meta_json(const MlxTuningRunMeta& m) {
  OrderedJson j;
  j["tunedAtMs"] = m.tuned_at_ms;
  put(j, "mlxVersion", m.mlx_version);
  put(j, "mlxLmVersion", m.mlx_lm_version);
  j["maxTokens"] = m.max_tokens;
  j["useStream"] = m.use_stream;
  // JSON has no NaN or infinity. The null written for them is read back by read_number as absent,
  // so a profile holding such a value does not compare equal after a round trip.
  if (m.best_generation_tps) {
    j["bestGenerationTps"] =
        std::isfinite(*m.best_generation_tps) ? OrderedJson(*m.best_generation_tps) : OrderedJson(nullptr);
  }
  put(j, "bestMlxCpuThreads", m.best_mlx_cpu_threads);
  put(j, "appVersion", m.app_version);
  put(j, "modelHash", m.model_hash);
  return j;
}

}  // namespace

// The checks for 0 come before any JSON is built; an empty optional does not equal 0u, so unset
// fields pass. A default profile gives {"deepThinkingEnabled":false}, since that flag is the one
// member written unconditionally.
Result<std::string, std::string> mlx_model_profile_to_json(const MlxModelProfileStored& p) {
  // 0 would pin the KV size or the thread count (and the tuning ceiling) to nothing.
  if (p.max_kv_size == 0u) return Err{std::string("maxKvSize must be at least 1")};
  if (p.cpu_thread_count == 0u) return Err{std::string("cpuThreadCount must be at least 1")};
  OrderedJson j = OrderedJson::object();
  put(j, "maxKvSize", p.max_kv_size);
  put(j, "kvBits", p.kv_bits);
  put(j, "kvGroupSize", p.kv_group_size);
  put(j, "quantizedKvStart", p.quantized_kv_start);
  put(j, "cpuThreadCount", p.cpu_thread_count);
  put(j, "randomSeed", p.random_seed);
  put(j, "maxTokens", p.max_tokens);
  if (p.tuning_run_meta) j["tuningRunMeta"] = run_meta_json(*p.tuning_run_meta);
  j["deepThinkingEnabled"] = p.deep_thinking_enabled;
  put(j, "speedModeEnabled", p.speed_mode_enabled);
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    // A text member that is not valid UTF-8.
    return Err{std::string(e.what())};
  }
}

// Stops at the first fault and returns no partly filled profile. The member readers do not look
// for keys they don't know, which is why unknown ones pass.
Result<MlxModelProfileStored, std::string> parse_mlx_model_profile(std::string_view text) {
  auto parsed = parse_json_no_duplicate_keys(text);
  if (!parsed) return Err{std::move(parsed).error()};
  const Json& obj = *parsed;
  if (!obj.is_object()) return Err{std::string("profile: expected an object")};
  MlxModelProfileStored p;
  NORVIX_READ_INTO(p.max_kv_size, read_unsigned<std::uint32_t>(obj, "maxKvSize"));
  NORVIX_READ_INTO(p.kv_bits, read_unsigned<std::uint32_t>(obj, "kvBits"));
  NORVIX_READ_INTO(p.kv_group_size, read_unsigned<std::uint32_t>(obj, "kvGroupSize"));
  NORVIX_READ_INTO(p.quantized_kv_start, read_unsigned<std::uint32_t>(obj, "quantizedKvStart"));
  NORVIX_READ_INTO(p.cpu_thread_count, read_unsigned<std::uint32_t>(obj, "cpuThreadCount"));
  NORVIX_READ_INTO(p.random_seed, read_unsigned<std::uint64_t>(obj, "randomSeed"));
  NORVIX_READ_INTO(p.max_tokens, read_unsigned<std::uint32_t>(obj, "maxTokens"));
  // A null here reads as no tuning run; any other value that is not an object is refused inside
  // read_run_meta.
  if (const Json* meta = member(obj, "tuningRunMeta")) {
    auto read = read_run_meta(*meta);
    if (!read) return Err{std::move(read).error()};
    p.tuning_run_meta = std::move(read).value();
  }
  std::optional<bool> deep;
  NORVIX_READ_INTO(deep, read_bool(obj, "deepThinkingEnabled"));
  // This flag is a plain bool, not an optional setting, so null is an error here although
  // read_bool has just accepted it as absent. A missing key gives false, null gives the type
  // fault, and true or false is taken as it is.
  if (const auto it = obj.find("deepThinkingEnabled"); it != obj.end() && it->is_null()) {
    return Err{type_fault("deepThinkingEnabled", "a boolean")};
  }
  p.deep_thinking_enabled = deep.value_or(false);
  // Stays optional and gets no default, because absent means automatic and differs from false.
  NORVIX_READ_INTO(p.speed_mode_enabled, read_bool(obj, "speedModeEnabled"));
  return p;
}

// One bad field discards the whole document, not just that field: with `kvBits` given as text, a
// valid `maxKvSize` beside it is lost too. The error text is dropped, so callers who need the
// reason use the strict reader.
MlxModelProfileStored parse_mlx_model_profile_or_empty(std::string_view text) {
  auto parsed = parse_mlx_model_profile(text);
  return parsed ? std::move(parsed).value() : MlxModelProfileStored{};
}

}  // namespace norvix
