/*
 * Reads and writes the inference settings in two layers: plain functions that receive their store
 * or shutdown starter as a parameter, and command handlers that unpack arguments, call them and
 * shape the reply. A process-wide setting goes into its cell first and then, where a running
 * worker has to be replaced, the passed starter is called. The profile functions trim the id, go
 * to the store and wrap its text errors in an AppError. The backend preference reaches its store
 * by another route, through the local server's state.
 */
#include "commands/inference_prefs.h"

#include "base/metal_pool.h"
#include "base/text.h"
#include "commands/adapter_support.h"
#include "inference/ipc_settings.h"
#include "inference/mlx_profile_store.h"
#include "inference/mlx_tuning_ceiling.h"
#include "inference/resident_worker.h"
#include "inference/runtime_info.h"
#include "platform/proc_stats.h"
#include "server/backend_preference.h"
#include "server/local_server_control.h"

namespace norvix::commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// 48 GiB, or 51,539,607,552 bytes. The ULL suffix matters: the same shift on a plain 32-bit int
// would overflow.
constexpr std::uint64_t kLargeMemoryBytes = 48ULL << 30;
constexpr std::string_view kBlankModelId = "model_id 不能为空";

// The profile functions share this step, so " abc " and "abc" address the same row, and a blank id
// is refused before the store is touched. The result owns its text and does not depend on the
// caller's view.
Result<std::string> trimmed_model_id(std::string_view model_id) {
  const std::string_view id = trim(model_id);
  if (id.empty()) return Err(AppError::validation(std::string(kBlankModelId)));
  return std::string(id);
}

// An empty result has two meanings: JSON null, which stands for no model, or a wrong type. Only
// the second fills `why`, so the caller passes it in empty and tests it first. The value 7 gives
// "invalid type: number, expected a string".
std::optional<std::string> model_id_value(const json& value, std::string& why) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    why = "invalid type: " + std::string(value.type_name()) + ", expected a string";
    return std::nullopt;
  }
  return value.get<std::string>();
}

}  // namespace

void start_resident_worker_shutdown() { resident_settings_changed(); }

// Three inputs mean "no model" or a model without complaint: an object lacking modelId, a null
// value and a string. Other members of an object are ignored, while an array must have exactly one
// element.
Result<std::optional<std::string>, std::string> read_tuning_ceiling_model(const json& args) {
  const json* value = nullptr;
  if (args.is_object()) {
    const auto it = args.find("modelId");
    if (it != args.end()) value = &*it;
  } else if (args.is_array()) {
    // The length is checked before front() is used, which must not be called on an empty array.
    // For [] the reason reads "invalid length 0, expected 1 element".
    if (args.size() != 1) return Err("invalid length " + std::to_string(args.size()) + ", expected 1 element");
    value = &args.front();
  } else {
    return Err("invalid type: " + std::string(args.type_name()) + ", expected a map or a sequence");
  }
  if (value == nullptr) return std::optional<std::string>();
  std::string why;
  std::optional<std::string> model = model_id_value(*value, why);
  // Tested before the model is returned, because a wrong type also leaves `model` empty and would
  // otherwise pass for an absent id.
  if (!why.empty()) return Err(std::move(why));
  return model;
}

ordered_json mlx_tuning_ceiling_payload(const std::optional<std::string>& model_id) {
  // An absent id and one made only of blanks end up as the same key, so this report does not
  // refuse a blank id as the profile functions do.
  const std::string key = model_id ? std::string(trim(*model_id)) : std::string();
  ordered_json payload;
  payload["ceiling"] = mlx_tuning_ceiling_to_json(compute_mlx_tuning_ceiling(key));
  return payload;
}

ordered_json mlx_ipc_prefs_json(const MlxIpcPrefs& prefs) {
  // Starts as an explicit object because a default-constructed value would serialise as null, not
  // {}, when no option is set. Presence decides, not the number: a quantized_kv_start of 0 is
  // still written.
  ordered_json out = ordered_json::object();
  if (prefs.kv_bits) out["kvBits"] = *prefs.kv_bits;
  if (prefs.kv_group_size) out["kvGroupSize"] = *prefs.kv_group_size;
  if (prefs.quantized_kv_start) out["quantizedKvStart"] = *prefs.quantized_kv_start;
  return out;
}

ordered_json mlx_ipc_hardware_defaults(std::uint64_t memory_total_bytes) {
  MlxIpcPrefs prefs;
  // The comparison is strict, so a machine with exactly 48 GiB gets no preference. With 16 GiB,
  // 17,179,869,184 bytes, the answer holds 4, 64 and 0 and a memoryTotalMb of 16384. The braces
  // fill kv_bits, kv_group_size and quantized_kv_start in that order.
  if (memory_total_bytes < kLargeMemoryBytes) prefs = {4, 64, 0};
  ordered_json out;
  out["prefs"] = mlx_ipc_prefs_json(prefs);
  out["memoryTotalMb"] = memory_total_bytes >> 20;
  return out;
}

// The cell is written before the shutdown starts, so a worker spawned right after it already finds
// the new values. In the other order a replacement could start with the old ones.
void set_mlx_ipc_prefs(const MlxIpcPrefs& prefs, const StartWorkerShutdown& shutdown) {
  store_mlx_ipc_prefs(prefs);
  shutdown();
}

// Keeps the order of set_mlx_ipc_prefs, for the same reason: store first, then let the worker go.
void set_mlx_metal_memory_pool_fraction(double fraction, const StartWorkerShutdown& shutdown) {
  set_metal_memory_pool_fraction(fraction);
  shutdown();
}

// The switch is off before the shutdown begins, so whoever reads it while the worker is leaving
// already sees it disabled.
void set_mlx_resident_worker_enabled(bool enabled, const StartWorkerShutdown& shutdown) {
  set_resident_worker_switch(enabled);
  if (!enabled) shutdown();
}

// Callers must tell three outcomes apart: an error, a success holding nothing because there is no
// row, and a success holding the document.
Result<std::optional<ordered_json>> get_mlx_model_profile(AppStore& store, std::string_view model_id) {
  auto id = trimmed_model_id(model_id);
  if (!id) return Err(std::move(id).error());
  auto text = read_mlx_model_profile_json(store, *id);
  if (!text) return Err(AppError::internal(std::move(text).error()));
  if (!*text) return std::optional<ordered_json>();
  // The stored text is parsed and written out again instead of being passed on, so the answer has
  // the form the current writer gives it, and a row that cannot be parsed becomes an error.
  auto profile = parse_mlx_model_profile(**text);
  if (!profile) return Err(AppError::internal(std::move(profile).error()));
  auto written = mlx_model_profile_to_json(*profile);
  if (!written) return Err(AppError::internal(std::move(written).error()));
  // Parses text our own writer has just produced. ordered_json keeps its members in the written
  // order, where plain json would sort them by key.
  return std::optional<ordered_json>(ordered_json::parse(*written));
}

Status<> set_mlx_model_profile(AppStore& store, std::string_view model_id, MlxModelProfileStored profile) {
  auto id = trimmed_model_id(model_id);
  if (!id) return Err(std::move(id).error());
  // A KV window past this machine's ceiling would fail every auto-tune run:
  // it is stored at the ceiling, as the benchmark's own resolution clamps it.
  if (profile.max_kv_size) {
    // The ceiling is taken for a default profile, not for the one being saved. The minimum can
    // only lower the value: with a cap of 32768, a request for 65536 is stored as 32768 and one
    // for 8192 stays. `profile` is a by-value copy, so the caller's own is unchanged.
    const auto cap = mlx_tuning_ceiling_for(detect_apple_silicon_config(), EffectiveMlxProfile{}).max_kv_size_cap;
    profile.max_kv_size = std::min(*profile.max_kv_size, cap);
  }
  if (auto saved = save_mlx_model_profile(store, *id, profile); !saved) {
    return Err(AppError::internal(std::move(saved).error()));
  }
  return {};
}

Status<> clear_mlx_model_profile(AppStore& store, std::string_view model_id) {
  auto id = trimmed_model_id(model_id);
  if (!id) return Err(std::move(id).error());
  if (auto deleted = delete_mlx_model_profile(store, *id); !deleted) {
    return Err(AppError::internal(std::move(deleted).error()));
  }
  return {};
}

// No stored value and a stored value of only blanks both answer nullopt. Otherwise " Official "
// comes back as "official"; only the answer is normalised, the store is not rewritten.
std::optional<std::string> get_inference_backend_preference(AppStore& store) {
  auto stored = load_inference_backend_preference(store);
  if (!stored) return std::nullopt;
  std::string value = ascii_lower(trim(*stored));
  if (value.empty()) return std::nullopt;
  return value;
}

// The store's message is wrapped in an Io error and flattened to text at once, so callers get a
// string and cannot branch on the error kind.
Status<std::string> set_inference_backend_preference(AppStore& store, std::string_view backend) {
  auto saved = save_inference_backend_preference(store, backend);
  if (!saved) return Err(AppError::io(saved.error().message()).to_string());
  return {};
}

namespace {

// Builds the failure reply for an argument that was present but had the wrong content, naming the
// command, the argument and the reason. Errors from the work itself go through fail or reply_with.
Reply refuse_argument(const CommandContext& ctx, std::string_view key, const std::string& why) {
  return {false, invalid_args_text(ctx.spec.name, key, why)};
}

Reply get_mlx_tuning_ceiling_command(const CommandContext& ctx) {
  auto model = read_tuning_ceiling_model(ctx.args.record("args"));
  if (!model) return refuse_argument(ctx, "args", model.error());
  return succeed(mlx_tuning_ceiling_payload(*model));
}

Reply get_mlx_ipc_prefs_command(const CommandContext&) { return succeed(mlx_ipc_prefs_json(read_global_mlx_ipc_prefs())); }

Reply get_mlx_ipc_hardware_defaults_command(const CommandContext&) {
  // A failed reading falls back to a default MemoryInfo, so this command still answers instead of
  // failing.
  const MemoryInfo memory = read_memory_info("/").value_or(MemoryInfo{});
  return succeed(mlx_ipc_hardware_defaults(memory.total_bytes));
}

Reply set_mlx_ipc_prefs_command(const CommandContext& ctx) {
  // The three options are replaced as one set: one left out of the call is passed on as absent,
  // not filled in from the previous preferences.
  set_mlx_ipc_prefs({ctx.args.opt_u32("kvBits"), ctx.args.opt_u32("kvGroupSize"), ctx.args.opt_u32("quantizedKvStart")},
                    start_resident_worker_shutdown);
  return succeed();
}

// The desktop form leaves the load-profile override out when there is none.
Reply get_inference_runtime_info_command(const CommandContext&) {
  ordered_json info = inference_runtime_info_json(build_inference_runtime_info());
  // Indexing a non-const object inserts null for a missing key, so the erase also covers a report
  // that never had the member.
  if (info["mlxResidentLoadProfileOverride"].is_null()) info.erase("mlxResidentLoadProfileOverride");
  return succeed(std::move(info));
}

Reply set_hf_hub_mirror_for_ipc_command(const CommandContext& ctx) {
  // No worker shutdown follows this write, unlike the KV options and the pool fraction.
  set_hub_mirror_preference(ctx.args.opt_text("preferredMirror"));
  return succeed();
}

Reply get_hf_hub_mirror_for_ipc_command(const CommandContext&) { return succeed(current_mirror_name()); }

Reply get_mlx_metal_memory_pool_fraction_command(const CommandContext&) {
  return succeed(metal_memory_pool_fraction());
}

Reply set_mlx_metal_memory_pool_fraction_command(const CommandContext& ctx) {
  set_mlx_metal_memory_pool_fraction(ctx.args.f64("fraction"), start_resident_worker_shutdown);
  return succeed();
}

Reply get_mlx_resident_worker_enabled_command(const CommandContext&) { return succeed(resident_worker_enabled()); }

Reply set_mlx_resident_worker_enabled_command(const CommandContext& ctx) {
  set_mlx_resident_worker_enabled(ctx.args.boolean("enabled"), start_resident_worker_shutdown);
  return succeed();
}

Reply get_mlx_model_profile_command(const CommandContext& ctx) {
  auto profile = get_mlx_model_profile(registered(ctx.states.store, ctx.spec, "store"), ctx.args.text("modelId"));
  if (!profile) return fail(ctx.spec, profile.error());
  // A model without a profile is a success with no payload, not an error. The double dereference
  // below passes first through the Result and then through the optional.
  if (!*profile) return succeed();
  return succeed(std::move(**profile));
}

Reply set_mlx_model_profile_command(const CommandContext& ctx) {
  // The record is turned back into text so that the parser used for stored rows also reads the
  // incoming profile, and both obey the same rules. A profile it rejects is refused as a bad
  // argument before the store is looked up.
  auto profile = parse_mlx_model_profile(ctx.args.record("profile").dump());
  if (!profile) return refuse_argument(ctx, "profile", profile.error());
  return reply_with(ctx.spec,
                    set_mlx_model_profile(registered(ctx.states.store, ctx.spec, "store"), ctx.args.text("modelId"), *profile));
}

Reply clear_mlx_model_profile_command(const CommandContext& ctx) {
  return reply_with(ctx.spec,
                    clear_mlx_model_profile(registered(ctx.states.store, ctx.spec, "store"), ctx.args.text("modelId")));
}

// This preference belongs to the HTTP server, so its store is reached in two steps, the server
// state and then the store it holds. The profile commands take ctx.states.store instead.
AppStore& backend_store(const CommandContext& ctx) {
  const auto& store = registered(ctx.states.local_server, ctx.spec, "state").store();
  return registered(store, ctx.spec, "state");
}

Reply get_inference_backend_preference_command(const CommandContext& ctx) {
  auto backend = get_inference_backend_preference(backend_store(ctx));
  // As with profiles, having no preference answers an empty success.
  if (!backend) return succeed();
  return succeed(std::move(*backend));
}

Reply set_inference_backend_preference_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, set_inference_backend_preference(backend_store(ctx), ctx.args.text("backend")));
}

// Names and handlers are paired by hand, and a handler missing from this table cannot be called.
// The array is static, so the returned span does not dangle.
constexpr CommandBinding kBindings[] = {
    {"get_mlx_tuning_ceiling", &get_mlx_tuning_ceiling_command},
    {"get_mlx_ipc_prefs", &get_mlx_ipc_prefs_command},
    {"get_mlx_ipc_hardware_defaults", &get_mlx_ipc_hardware_defaults_command},
    {"set_mlx_ipc_prefs", &set_mlx_ipc_prefs_command},
    {"get_inference_runtime_info", &get_inference_runtime_info_command},
    {"set_hf_hub_mirror_for_ipc", &set_hf_hub_mirror_for_ipc_command},
    {"get_hf_hub_mirror_for_ipc", &get_hf_hub_mirror_for_ipc_command},
    {"get_mlx_metal_memory_pool_fraction", &get_mlx_metal_memory_pool_fraction_command},
    {"set_mlx_metal_memory_pool_fraction", &set_mlx_metal_memory_pool_fraction_command},
    {"get_mlx_resident_worker_enabled", &get_mlx_resident_worker_enabled_command},
    {"set_mlx_resident_worker_enabled", &set_mlx_resident_worker_enabled_command},
    {"get_mlx_model_profile", &get_mlx_model_profile_command},
    {"set_mlx_model_profile", &set_mlx_model_profile_command},
    {"clear_mlx_model_profile", &clear_mlx_model_profile_command},
    {"get_inference_backend_preference", &get_inference_backend_preference_command},
    {"set_inference_backend_preference", &set_inference_backend_preference_command},
};

}  // namespace

std::span<const CommandBinding> inference_pref_commands() { return kBindings; }

}  // namespace norvix::commands
