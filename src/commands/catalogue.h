// The command table: every command the desktop front end may call, in the
// order the dispatcher compares names, with its mode, its arguments in the
// order they are taken, its error form and its area. The dispatcher, the
// permission table and the tests all read this one table.
//
// Compile-time data only; safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvix::commands {

// Says where an argument comes from and what it must look like. State and Channel are not values
// of the argument object's own; they are the two kinds take_arguments skips when it takes values
// only. A new kind also needs its case in arg_kind_name.
enum class ArgKind : std::uint8_t {
  Text,
  // Read back as std::uint32_t, so 4294967295 is the largest value that fits.
  U32,
  // Rows use this kind only in its optional form, for limits, sizes and quotas.
  U64,
  // The signed kind, used by the four `...Update` arguments of update_api_key_quota.
  I64,
  // Only set_mlx_metal_memory_pool_fraction takes one.
  F64,
  F32,  // a number within the 32-bit float range (record fields only)
  Bool,
  // A JSON array of strings, read back as a vector of std::string.
  TextList,
  Record,      // a JSON object
  RecordForm,  // a record sent as an object or as an array of its values; the command reads its fields
  // The elements are left to the command: batch_completions, for one, reads them through
  // read_batch_requests and reports a bad one itself.
  RecordList,  // a JSON array of records or values
  // For arguments the command stores or reads as a whole; save_distributed_config is the one row
  // with it.
  Any,         // any JSON value
  State,       // a shared state, chosen by the key (and for `state` by the area)
  // Only chat_completion_stream has one. It ends up in the `channel` member of TakenArgs, not
  // among the values.
  Channel,     // the per-call channel named by the `channel` member
};

// How a failure of the command's own travels: an AppError object, or a JSON
// string. `None` commands have no failure of their own; a fault that still
// reaches the answer (a throw, a missing feature) travels as a string.
enum class ErrorForm : std::uint8_t { AppError, Text, None };

// The family a command belongs to: decides what its `state` parameter hands
// in.
enum class CommandArea : std::uint8_t {
  // Also the default area of a CommandSpec, though each table row names its own.
  Greeting,
  // These rows ask for their state as `store`, so the area plays no part in choosing it.
  Onboarding,
  MlxRuntime,
  // Holds reveal_cache_folder as well, although its row stands among the cache rows. No command
  // here declares a shared state.
  AppLogs,
  UiSettings,
  ChatSessions,
  // The rows name their states in full, `engineManager` and `openaiLocal`, and none uses the bare
  // `state`.
  Models,
  // `state` is the download manager here, and every row of the area takes it.
  Downloads,
  Hub,
  // No row declares a shared state; clear_cache_layer fetches the downloads state on its own.
  Cache,
  GuiChat,
  // `state` is the usage analytics here, the same object the chat and batch rows ask for as
  // `analytics` and the server rows as `usageAnalytics`.
  Usage,
  Recovery,
  // Also covers the upgrade report and the upgrade safety configuration. Its rows are all sync,
  // while those of UpgradeSafety are all async.
  AutonomyReports,
  UpgradeSafety,
  PerfLoad,
  AutoTune,
  // `state` is the local server state here, taken by the two backend preference rows; the model
  // profile rows use `store`.
  InferencePrefs,
  System,
  Mirrors,
  // `state` is the API key manager and comes first in each row, so a missing state is reported
  // before any wrong value.
  ApiKeys,
  // `state` is the local server, which the model rows ask for as `openaiLocal`.
  LocalServer,
  ModelAliases,
  // `state` is the remote access state, and every row takes it before its values.
  RemoteAccess,
  // `state` is the batch statistics. Only get_batch_stats uses that name; batch_completions asks
  // for the same object as `batchStats`.
  Batch,
  // Its `appStore` is the same object other areas ask for as `store`.
  Preheat,
  // Takes no shared state at all, and each of its commands fails with a text.
  Distributed,
};

// One parameter of a command. The position in the row matters: arguments are taken in that order
// and the first failure ends the call, so moving one changes which error a page sees.
struct ArgSpec {
  // For a value this is the member looked up in the argument object and quoted in the "invalid
  // args" text; for a state it is the name that picks the object. It is a view, so it must point
  // at text that outlives the table, as the literals in the rows do.
  std::string_view key;
  ArgKind kind = ArgKind::Text;
  // Lets a value be absent or null. States and the channel are built without it, so a row always
  // requires them.
  bool optional = false;
};

// The longest rows, generate_api_key and update_api_key_quota, have ten arguments, which leaves
// room for two more. A row with thirteen would write past the array in `row`, and the compiler
// rejects that in a constant expression.
inline constexpr std::size_t kMaxCommandArgs = 12;

// One row of the table. The arguments sit in a fixed array because a constexpr table cannot keep
// heap memory, which rules out a vector. `row` fills the first members by position, so changing
// their order here means changing it there too.
struct CommandSpec {
  std::string_view name;
  bool sync = false;
  // Covers the command's own failures only; an argument that cannot be taken is answered as text
  // whatever stands here.
  ErrorForm error = ErrorForm::AppError;
  CommandArea area = CommandArea::Greeting;
  bool app_handle = false;  // receives the running application
  // Slots from arg_count on are default ArgSpecs with an empty key and kind Text. They look like
  // real arguments, so go through args() instead of looping over the array.
  std::array<ArgSpec, kMaxCommandArgs> arg_storage{};
  std::size_t arg_count = 0;

  // The span points into this very object, so one taken from a temporary copy dangles once the
  // copy is gone.
  constexpr std::span<const ArgSpec> args() const { return {arg_storage.data(), arg_count}; }
};

namespace catalogue_rows {

// These helpers let a row read like a parameter list. Where TakenArgs has an accessor of the same
// name, that accessor reads the value back: an argument declared with opt_u32 is read with
// opt_u32, and so on. Changing the helper in a row therefore means changing the accessor in the
// command.
inline constexpr ArgSpec text(std::string_view key) { return {key, ArgKind::Text, false}; }
inline constexpr ArgSpec opt_text(std::string_view key) { return {key, ArgKind::Text, true}; }
inline constexpr ArgSpec u32(std::string_view key) { return {key, ArgKind::U32, false}; }
inline constexpr ArgSpec opt_u32(std::string_view key) { return {key, ArgKind::U32, true}; }
// The 64-bit kinds have no required form, as no row needs one, and TakenArgs offers only optional
// accessors for them.
inline constexpr ArgSpec opt_u64(std::string_view key) { return {key, ArgKind::U64, true}; }
inline constexpr ArgSpec opt_i64(std::string_view key) { return {key, ArgKind::I64, true}; }
inline constexpr ArgSpec f64(std::string_view key) { return {key, ArgKind::F64, false}; }
inline constexpr ArgSpec boolean(std::string_view key) { return {key, ArgKind::Bool, false}; }
inline constexpr ArgSpec text_list(std::string_view key) { return {key, ArgKind::TextList, false}; }
inline constexpr ArgSpec opt_text_list(std::string_view key) { return {key, ArgKind::TextList, true}; }
inline constexpr ArgSpec record(std::string_view key) { return {key, ArgKind::Record, false}; }
inline constexpr ArgSpec record_form(std::string_view key) { return {key, ArgKind::RecordForm, false}; }
// Read back with TakenArgs::record, which also serves single records.
inline constexpr ArgSpec record_list(std::string_view key) { return {key, ArgKind::RecordList, false}; }
inline constexpr ArgSpec any_value(std::string_view key) { return {key, ArgKind::Any, false}; }
// The key must be one of the parameter names AppStates lists beside its members. For the key
// `state` the area of the row decides as well, so moving a row to another area can hand it a
// different object.
inline constexpr ArgSpec state(std::string_view key) { return {key, ArgKind::State, false}; }
// The key is fixed, so a command can have one channel at most.
inline constexpr ArgSpec channel() { return {"channel", ArgKind::Channel, false}; }

// Packs the two flags of a row under one word, so that a row shows kSyncApp and not a pair of bare
// booleans.
struct Mode {
  bool sync;
  bool app_handle = false;
};
inline constexpr Mode kSync{true};
inline constexpr Mode kAsync{false};
// For the runtime and log commands that run sync and need the application handle.
inline constexpr Mode kSyncApp{true, true};
// Used by pick_models_library_folder alone, whose folder chooser hangs on the handle and answers
// through a callback.
inline constexpr Mode kAsyncApp{false, true};

// Builds a row at compile time. The braces set name, sync, error, area and app_handle by position
// and leave the argument members at their defaults. The ArgSpecs are then copied in, because the
// array behind an initializer_list does not outlive the call.
constexpr CommandSpec row(std::string_view name, Mode mode, ErrorForm error, CommandArea area,
                          std::initializer_list<ArgSpec> args = {}) {
  CommandSpec spec{name, mode.sync, error, area, mode.app_handle};
  // arg_count is both the next free slot and the final length: the four arguments of load_model
  // fill slots 0 to 3 and leave it at 4.
  for (const ArgSpec& arg : args) spec.arg_storage[spec.arg_count++] = arg;
  return spec;
}

using enum ErrorForm;
using enum CommandArea;

// clang-format off
inline constexpr std::array kCommandTable = {
  row("greet", kAsync, AppError, Greeting, {text("name")}),
  row("get_onboarding_state", kSync, None, Onboarding, {state("store")}),
  row("set_models_library_root_path", kSync, Text, Onboarding, {text("path"), state("store")}),
  row("reset_models_library_root_to_default", kSync, Text, Onboarding, {state("store")}),
  row("set_onboarding_completed", kSync, Text, Onboarding, {boolean("done"), state("store")}),
  row("pick_models_library_folder", kAsyncApp, None, Onboarding),
  row("get_mlx_bootstrap_status", kSync, None, MlxRuntime),
  row("get_mlx_ipc_runtime_path", kSyncApp, Text, MlxRuntime),
  row("reveal_mlx_ipc_runtime_dir", kSyncApp, Text, MlxRuntime),
  row("retry_mlx_environment_install", kSyncApp, Text, MlxRuntime, {boolean("removeExistingVenv")}),
  row("retry_mlx_environment_deep_repair", kSyncApp, Text, MlxRuntime),
  row("get_app_log_tail", kSyncApp, Text, AppLogs, {opt_u64("maxLines"), opt_u64("maxBytes")}),
  row("get_app_log_entries", kSyncApp, Text, AppLogs, {opt_u64("maxLines"), opt_u64("maxBytes")}),
  row("get_app_log_diagnostics", kSyncApp, Text, AppLogs, {opt_u64("maxLines"), opt_u64("maxBytes")}),
  row("reveal_app_log_file", kSyncApp, Text, AppLogs),
  row("get_app_ui_settings", kSync, Text, UiSettings, {state("store")}),
  row("save_app_ui_settings", kSync, Text, UiSettings, {text("settingsJson"), state("store")}),
  row("list_chat_sessions", kSync, Text, ChatSessions, {state("store")}),
  row("get_chat_session", kSync, Text, ChatSessions, {text("sessionId"), state("store")}),
  row("save_chat_session", kSync, Text, ChatSessions,
      {text("id"), text("modelId"), opt_text("title"), record_list("messages"), state("store")}),
  row("delete_chat_session", kSync, Text, ChatSessions, {text("sessionId"), state("store")}),
  row("get_models", kAsync, AppError, Models),
  row("get_smart_model_recommendations", kAsync, AppError, Models),
  row("get_local_models", kAsync, AppError, Models),
  row("search_models", kAsync, AppError, Models, {text("query")}),
  row("get_models_with_instances", kAsync, AppError, Models),
  row("load_model", kAsync, AppError, Models,
      {text("modelId"), opt_text("locale"), state("engineManager"), state("openaiLocal")}),
  row("unload_model", kAsync, AppError, Models, {opt_text("modelId"), state("engineManager"), state("openaiLocal")}),
  row("get_loaded_model_ids", kAsync, AppError, Models, {state("engineManager")}),
  row("delete_model", kAsync, AppError, Models, {text("modelId"), state("engineManager")}),
  row("get_model_detail", kAsync, AppError, Models, {text("modelId")}),
  row("import_local_model", kAsync, AppError, Models, {text("path")}),
  row("get_model_stats", kAsync, None, Models),
  row("create_download_task", kAsync, AppError, Downloads,
      {text("modelId"), opt_text("modelName"), opt_text("url"), opt_text("hfRepo"), opt_text("artifactFilename"),
       opt_text("quantization"), opt_text("preferredMirror"), state("state")}),
  row("start_download", kAsync, AppError, Downloads, {text("taskId"), state("state")}),
  row("pause_download", kAsync, AppError, Downloads, {text("taskId"), state("state")}),
  row("resume_download", kAsync, AppError, Downloads, {text("taskId"), state("state")}),
  row("cancel_download", kAsync, AppError, Downloads, {text("taskId"), state("state")}),
  row("get_download_tasks", kAsync, AppError, Downloads, {state("state")}),
  row("get_download_task", kAsync, AppError, Downloads, {text("taskId"), state("state")}),
  row("get_download_progress", kAsync, AppError, Downloads, {text("taskId"), state("state")}),
  row("get_download_queue", kAsync, AppError, Downloads, {state("state")}),
  row("cleanup_completed_downloads", kAsync, None, Downloads, {state("state")}),
  row("search_huggingface_models", kAsync, AppError, Hub,
      {text("query"), opt_text("filter"), opt_text("sort"), opt_u64("limit")}),
  row("get_huggingface_model_detail", kAsync, AppError, Hub, {text("modelId")}),
  row("get_trending_models", kAsync, AppError, Hub, {opt_u64("limit")}),
  row("get_recommended_models", kAsync, AppError, Hub),
  row("get_model_files", kAsync, AppError, Hub, {text("modelId")}),
  row("get_available_quantizations", kAsync, AppError, Hub, {text("modelId")}),
  row("get_cache_stats", kAsync, AppError, Cache),
  row("clear_cache", kAsync, AppError, Cache),
  row("clear_cache_layer", kAsync, AppError, Cache, {text("layer")}),
  row("reveal_cache_folder", kSync, AppError, AppLogs, {text("layer")}),
  row("search_hf_models", kAsync, AppError, Hub,
      {text("query"), opt_u32("limit"), opt_text("library"), opt_text("language"), opt_text_list("tags"),
       opt_text("preferredMirror")}),
  row("get_trending_hf_models", kAsync, AppError, Hub, {opt_text("preferredMirror")}),
  row("get_hf_model_details", kAsync, AppError, Hub, {text("modelId"), opt_text("preferredMirror")}),
  row("chat_completion", kAsync, AppError, GuiChat,
      {record_list("messages"), opt_text("modelId"), opt_text("thinkingMode"), opt_u32("maxTokensOverride"),
       state("analytics"), state("engineManager")}),
  row("chat_completion_stream", kAsync, AppError, GuiChat,
      {record_list("messages"), opt_text("modelId"), opt_text("thinkingMode"), opt_u32("maxTokensOverride"),
       opt_text("uiLang"), opt_text("traceId"), channel(), state("analytics"), state("engineManager")}),
  row("get_usage_analytics", kAsync, None, Usage, {state("state")}),
  row("clear_usage_analytics_history", kAsync, AppError, Usage, {state("state")}),
  row("get_inference_recovery_status", kAsync, None, Recovery),
  row("recover_inference_soft_user", kAsync, AppError, Recovery),
  row("recover_inference_hard_user", kAsync, AppError, Recovery, {state("engineManager"), state("openaiLocal")}),
  row("get_model_autonomy_status", kSync, AppError, AutonomyReports, {text("modelId"), state("store")}),
  row("get_autonomy_weekly_report", kSync, AppError, AutonomyReports, {opt_u32("weeks"), state("store")}),
  row("get_upgrade_state", kAsync, AppError, UpgradeSafety, {text("modelFamily"), state("store")}),
  row("trigger_upgrade_preflight", kAsync, AppError, UpgradeSafety,
      {text("modelFamily"), opt_text("modelPath"), state("store")}),
  row("evaluate_upgrade_canary", kAsync, AppError, UpgradeSafety,
      {text("modelFamily"), u32("currentPercent"), record("baseline"), record("current"), state("store")}),
  row("trigger_upgrade_rollback", kAsync, AppError, UpgradeSafety,
      {text("modelFamily"), text("modelId"), state("store")}),
  row("get_upgrade_report", kSync, AppError, AutonomyReports,
      {opt_text("modelFamily"), opt_u32("limit"), state("store")}),
  row("get_upgrade_safety_config", kSync, AppError, AutonomyReports, {state("store")}),
  row("set_upgrade_safety_config", kSync, AppError, AutonomyReports, {record_form("payload"), state("store")}),
  row("analyze_upgrade_impact", kSync, AppError, AutonomyReports,
      {text("releaseNotes"), text("hardwareProfile"), text("weeklySummary")}),
  row("run_weekly_ops_loop", kSync, AppError, AutonomyReports, {state("store")}),
  row("run_perf_chat_load", kAsync, Text, PerfLoad, {record("config")}),
  row("run_perf_chat_load_simulated", kAsync, Text, PerfLoad, {record("config"), record("simulated")}),
  row("run_mlx_auto_tune_benchmark", kAsync, AppError, AutoTune, {state("store"), record("args")}),
  row("get_mlx_tuning_ceiling", kSync, None, InferencePrefs, {record_form("args")}),
  row("get_mlx_ipc_prefs", kSync, None, InferencePrefs),
  row("get_mlx_ipc_hardware_defaults", kSync, None, InferencePrefs),
  row("set_mlx_ipc_prefs", kSync, None, InferencePrefs,
      {opt_u32("kvBits"), opt_u32("kvGroupSize"), opt_u32("quantizedKvStart")}),
  row("get_inference_runtime_info", kSync, None, InferencePrefs),
  row("set_hf_hub_mirror_for_ipc", kSync, None, InferencePrefs, {opt_text("preferredMirror")}),
  row("get_hf_hub_mirror_for_ipc", kSync, None, InferencePrefs),
  row("get_mlx_metal_memory_pool_fraction", kSync, None, InferencePrefs),
  row("set_mlx_metal_memory_pool_fraction", kSync, None, InferencePrefs, {f64("fraction")}),
  row("get_mlx_resident_worker_enabled", kSync, None, InferencePrefs),
  row("set_mlx_resident_worker_enabled", kSync, None, InferencePrefs, {boolean("enabled")}),
  row("get_mlx_model_profile", kSync, AppError, InferencePrefs, {text("modelId"), state("store")}),
  row("set_mlx_model_profile", kSync, AppError, InferencePrefs,
      {text("modelId"), record("profile"), state("store")}),
  row("clear_mlx_model_profile", kSync, AppError, InferencePrefs, {text("modelId"), state("store")}),
  row("get_system_status", kAsync, AppError, System),
  row("get_mirrors", kAsync, AppError, Mirrors),
  row("test_mirror", kAsync, AppError, Mirrors, {text("name")}),
  row("generate_api_key", kAsync, AppError, ApiKeys,
      {state("state"), text("name"), text_list("permissions"), opt_u64("expiresInDays"), opt_u32("rateLimit"),
       opt_text_list("allowedModels"), opt_text("description"), opt_u64("quotaMaxRequests"),
       opt_u64("quotaMaxInputTokens"), opt_u64("quotaMaxOutputTokens")}),
  row("list_api_keys", kAsync, None, ApiKeys, {state("state")}),
  row("revoke_api_key", kAsync, AppError, ApiKeys, {state("state"), text("keyId")}),
  row("rotate_api_key", kAsync, AppError, ApiKeys, {state("state"), text("keyId")}),
  row("delete_api_key", kAsync, AppError, ApiKeys, {state("state"), text("keyId")}),
  row("get_api_key_rate_limit", kAsync, AppError, ApiKeys, {state("state"), text("keyId")}),
  row("update_api_key_quota", kAsync, AppError, ApiKeys,
      {state("state"), text("keyId"), opt_u64("quotaMaxRequests"), opt_u64("quotaMaxInputTokens"),
       opt_u64("quotaMaxOutputTokens"), opt_u32("rateLimit"), opt_i64("usageCountUpdate"),
       opt_i64("usageInputTokensUpdate"), opt_i64("usageOutputTokensUpdate"), opt_i64("expiresInDaysUpdate")}),
  row("get_openai_local_server_status", kAsync, AppError, LocalServer, {state("state")}),
  row("set_openai_local_server_config", kAsync, AppError, LocalServer, {state("state"), record("payload")}),
  row("start_openai_local_server", kAsync, AppError, LocalServer,
      {state("state"), state("engineManager"), state("usageAnalytics")}),
  row("stop_openai_local_server", kAsync, AppError, LocalServer, {state("state")}),
  row("restart_openai_local_server", kAsync, AppError, LocalServer,
      {state("state"), state("engineManager"), state("usageAnalytics")}),
  row("restart_server", kAsync, AppError, LocalServer,
      {state("state"), state("engineManager"), state("usageAnalytics")}),
  row("get_inference_backend_preference", kSync, Text, InferencePrefs, {state("state")}),
  row("set_inference_backend_preference", kSync, Text, InferencePrefs, {state("state"), text("backend")}),
  row("list_openai_model_aliases", kSync, AppError, ModelAliases, {state("store")}),
  row("upsert_openai_model_alias", kSync, AppError, ModelAliases, {state("store"), record_form("payload")}),
  row("delete_openai_model_alias", kSync, AppError, ModelAliases, {state("store"), text("alias")}),
  row("get_remote_access_status", kAsync, AppError, RemoteAccess, {state("state")}),
  row("save_remote_access_config", kAsync, AppError, RemoteAccess, {state("state"), record("payload")}),
  row("request_remote_acme_certificate", kAsync, AppError, RemoteAccess, {state("state")}),
  row("start_remote_https_server", kAsync, AppError, RemoteAccess, {state("state")}),
  row("stop_remote_https_server", kAsync, AppError, RemoteAccess, {state("state")}),
  row("explain_remote_access_dns", kAsync, AppError, RemoteAccess, {state("state")}),
  row("batch_completions", kAsync, AppError, Batch,
      {record_list("requests"), state("analytics"), state("engineManager"), state("batchStats")}),
  row("get_batch_stats", kAsync, None, Batch, {state("state")}),
  row("preheat_model", kAsync, AppError, Preheat,
      {text("modelId"), opt_text("strategy"), state("engineManager"), state("preheatState"), state("appStore")}),
  row("get_preheat_status", kAsync, AppError, Preheat, {text("modelId"), state("preheatState")}),
  row("get_preheat_enabled", kAsync, AppError, Preheat, {state("preheatState")}),
  row("set_preheat_enabled", kAsync, AppError, Preheat, {boolean("enabled"), state("preheatState")}),
  row("initialize_coordinator", kAsync, Text, Distributed, {record("request")}),
  row("register_worker_node", kAsync, Text, Distributed, {record("request")}),
  row("unregister_worker_node", kAsync, Text, Distributed, {text("nodeId")}),
  row("get_cluster_status", kAsync, Text, Distributed),
  row("get_worker_nodes", kAsync, Text, Distributed),
  row("distributed_generate", kAsync, Text, Distributed, {record("request")}),
  row("shutdown_coordinator", kAsync, Text, Distributed),
  row("get_balance_strategies", kAsync, Text, Distributed),
  row("save_distributed_config", kAsync, Text, Distributed, {any_value("config")}),
  row("load_distributed_config", kAsync, Text, Distributed),
};
// clang-format on

}  // namespace catalogue_rows

// A view of the table whose type does not depend on the number of rows. command_index measures
// positions from its start, so anything indexed alongside the table shifts when a row is inserted
// or moved.
inline constexpr std::span<const CommandSpec> kCommands{catalogue_rows::kCommandTable};

// Adding or removing a row stops the build until this number is changed too, so the table cannot
// grow or shrink unnoticed.
static_assert(catalogue_rows::kCommandTable.size() == 134);
// Catches a row whose mode was switched by mistake, which the row count alone would miss. With 46
// sync rows out of 134, the other 88 are async.
static_assert(std::ranges::count_if(catalogue_rows::kCommandTable, [](const CommandSpec& c) { return c.sync; }) == 46);

// The command with exactly this name (bytes compared, no folding), in table
// order; null when there is none.
const CommandSpec* find_command(std::string_view name);

// Position of a command in the table (for tables indexed alongside it).
std::size_t command_index(const CommandSpec& spec);

// The returned words appear as `kind` in catalogue_json, so rewording one changes what readers of
// that JSON see.
std::string_view arg_kind_name(ArgKind kind);
// Gives the `error` word of catalogue_json. It names the form only and does not build an error.
std::string_view error_form_name(ErrorForm form);

// The table for tools and tests: [{"name", "sync", "error", "appHandle",
// "args": [{"key", "kind", "optional"}]}] in table order.
nlohmann::json catalogue_json();

}  // namespace norvix::commands
