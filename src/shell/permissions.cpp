/*
 * Decides whether a page in a given window may call a command. Constant tables name the commands
 * of each permission and the permissions of the one capability; on first use they are flattened
 * into a map from command key to window patterns, which later checks only read. A check looks up
 * the key, then tests the page's address, then the window label, and refuses at the first test
 * that fails. What no table lists is refused, so a new command needs an entry here before a page
 * can call it.
 */
#include "shell/permissions.h"

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/url/parse.hpp>

#include "base/text.h"
#include "shell/app_config.h"

namespace norvix::shell {
namespace {

using Names = std::span<const std::string_view>;

// The application's commands, in the order of their permission definition.
// The same 134 names the dispatcher knows.
constexpr std::string_view kAllAppCommands[] = {
    "greet", "get_models", "get_smart_model_recommendations", "get_local_models", "search_models",
    "get_models_with_instances", "load_model", "unload_model", "get_loaded_model_ids",
    "delete_model", "get_model_detail", "import_local_model", "get_model_stats",
    "create_download_task", "start_download", "pause_download", "resume_download",
    "cancel_download", "get_download_tasks", "get_download_task", "get_download_progress",
    "get_download_queue", "cleanup_completed_downloads", "search_huggingface_models",
    "get_huggingface_model_detail", "get_trending_models", "get_recommended_models",
    "get_model_files", "get_available_quantizations", "get_cache_stats", "clear_cache",
    "clear_cache_layer", "reveal_cache_folder", "search_hf_models", "get_trending_hf_models",
    "get_hf_model_details", "chat_completion", "chat_completion_stream", "get_usage_analytics",
    "clear_usage_analytics_history", "get_inference_recovery_status",
    "recover_inference_soft_user", "recover_inference_hard_user", "get_model_autonomy_status",
    "get_autonomy_weekly_report", "get_upgrade_state", "trigger_upgrade_preflight",
    "evaluate_upgrade_canary", "trigger_upgrade_rollback", "get_upgrade_report",
    "get_upgrade_safety_config", "set_upgrade_safety_config", "analyze_upgrade_impact",
    "run_weekly_ops_loop", "run_perf_chat_load", "run_perf_chat_load_simulated",
    "run_mlx_auto_tune_benchmark", "get_mlx_tuning_ceiling", "get_mlx_ipc_prefs",
    "get_mlx_ipc_hardware_defaults", "set_mlx_ipc_prefs", "set_hf_hub_mirror_for_ipc",
    "get_hf_hub_mirror_for_ipc", "get_mlx_metal_memory_pool_fraction",
    "set_mlx_metal_memory_pool_fraction", "get_mlx_resident_worker_enabled",
    "set_mlx_resident_worker_enabled", "get_mlx_model_profile", "set_mlx_model_profile",
    "clear_mlx_model_profile", "get_inference_runtime_info", "get_system_status", "get_mirrors",
    "test_mirror", "generate_api_key", "list_api_keys", "revoke_api_key", "rotate_api_key",
    "delete_api_key", "get_api_key_rate_limit", "update_api_key_quota",
    "get_openai_local_server_status", "set_openai_local_server_config",
    "start_openai_local_server", "stop_openai_local_server", "restart_openai_local_server",
    "restart_server", "get_inference_backend_preference", "set_inference_backend_preference",
    "list_openai_model_aliases", "upsert_openai_model_alias", "delete_openai_model_alias",
    "batch_completions", "get_batch_stats", "preheat_model", "get_preheat_status",
    "get_preheat_enabled", "set_preheat_enabled", "initialize_coordinator", "register_worker_node",
    "unregister_worker_node", "get_cluster_status", "get_worker_nodes", "distributed_generate",
    "shutdown_coordinator", "get_balance_strategies", "save_distributed_config",
    "load_distributed_config", "get_remote_access_status", "save_remote_access_config",
    "request_remote_acme_certificate", "start_remote_https_server", "stop_remote_https_server",
    "explain_remote_access_dns", "get_onboarding_state", "set_models_library_root_path",
    "reset_models_library_root_to_default", "set_onboarding_completed",
    "pick_models_library_folder", "get_mlx_bootstrap_status", "get_mlx_ipc_runtime_path",
    "reveal_mlx_ipc_runtime_dir", "retry_mlx_environment_install",
    "retry_mlx_environment_deep_repair", "get_app_log_tail", "get_app_log_entries",
    "get_app_log_diagnostics", "reveal_app_log_file", "get_app_ui_settings",
    "save_app_ui_settings", "list_chat_sessions", "get_chat_session", "save_chat_session",
    "delete_chat_session",
};

// The settings page's synchronous MLX and preheat preferences; all of them are
// also in kAllAppCommands, so they hold a second grant that changes no outcome.
constexpr std::string_view kMlxSettingsIpcSync[] = {
    "get_mlx_ipc_prefs", "get_mlx_ipc_hardware_defaults", "set_mlx_ipc_prefs",
    "get_mlx_metal_memory_pool_fraction", "set_mlx_metal_memory_pool_fraction",
    "get_mlx_resident_worker_enabled", "set_mlx_resident_worker_enabled", "get_preheat_enabled",
    "set_preheat_enabled", "get_preheat_status", "preheat_model", "set_hf_hub_mirror_for_ipc",
    "get_hf_hub_mirror_for_ipc", "get_inference_runtime_info", "save_app_ui_settings",
};

// The default sets of the window shell's modules and of its two plugins (native
// dialogs, opening links). Everything else a module could do (hiding the
// application, titling, resizing, closing or creating windows) stays refused.
constexpr std::string_view kAppDefault[] = {
    "bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version", "version",
};
// Bare names may repeat between modules, since the module becomes part of the key: "open" here is
// looked up as "plugin:dialog|open", while the one in kShellDefault is "plugin:shell|open".
constexpr std::string_view kDialogDefault[] = {"message", "open", "save"};
constexpr std::string_view kEventDefault[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kImageDefault[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kMenuDefault[] = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
    "set_checked", "set_enabled", "set_icon", "set_text", "text",
};
constexpr std::string_view kPathDefault[] = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
};
constexpr std::string_view kResourcesDefault[] = {"close"};
constexpr std::string_view kShellDefault[] = {"open"};
constexpr std::string_view kTrayDefault[] = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
    "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
};
constexpr std::string_view kWebviewDefault[] = {
    "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size",
};
constexpr std::string_view kWindowDefault[] = {
    "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
    "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
    "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
    "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
    "outer_size", "primary_monitor", "scale_factor", "theme", "title",
};
// The four operations the front end's theme switch and drag regions add.
constexpr std::string_view kSetAppTheme[] = {"set_app_theme"};
// Kept out of kWindowDefault so that it has a permission id of its own: taking that id out of
// kDefaultPermissions withdraws this command and leaves the window queries granted.
constexpr std::string_view kSetBackgroundColor[] = {"set_background_color"};
constexpr std::string_view kSetWebviewBackgroundColor[] = {"set_webview_background_color"};
constexpr std::string_view kStartDragging[] = {"start_dragging"};

// One named set of commands. The id is what a capability refers to; module and command together
// form the key a caller must present, so changing either changes which calls get through.
struct Permission {
  std::string_view id;
  std::string_view module;  // empty: application commands, keyed by their bare name
  Names commands;
};

// Defines the sets but grants nothing by itself: a row takes effect only when its id also stands
// in kDefaultPermissions. Several rows may share a module, as "window" does, and their commands
// then add up.
constexpr Permission kPermissions[] = {
    {"allow-all-app-commands", "", kAllAppCommands},
    {"allow-mlx-settings-ipc-sync", "", kMlxSettingsIpcSync},
    {"path:default", "path", kPathDefault},
    {"event:default", "event", kEventDefault},
    {"window:default", "window", kWindowDefault},
    {"webview:default", "webview", kWebviewDefault},
    {"app:default", "app", kAppDefault},
    {"image:default", "image", kImageDefault},
    {"resources:default", "resources", kResourcesDefault},
    {"menu:default", "menu", kMenuDefault},
    {"tray:default", "tray", kTrayDefault},
    {"app:allow-set-app-theme", "app", kSetAppTheme},
    {"window:allow-set-background-color", "window", kSetBackgroundColor},
    {"webview:allow-set-webview-background-color", "webview", kSetWebviewBackgroundColor},
    {"window:allow-start-dragging", "window", kStartDragging},
    {"dialog:default", "dialog", kDialogDefault},
    {"shell:default", "shell", kShellDefault},
};

// A capability grants its permissions to the windows its patterns match, for
// pages of the embedded front end only: no remote origin may use it.
struct Capability {
  std::string_view id;
  // Any one matching pattern is enough. An empty list would match no window and so refuse every
  // command of the capability.
  Names windows;  // glob patterns on window labels
  Names permissions;
};

constexpr std::string_view kEveryWindow[] = {"*"};
// Each id must have a row in kPermissions. A misspelt one is not caught by the compiler: it throws
// when the table is first resolved, which is at the first check or key listing. The order here
// also sets the order of allowed_command_keys().
constexpr std::string_view kDefaultPermissions[] = {
    "allow-all-app-commands", "allow-mlx-settings-ipc-sync", "path:default", "event:default",
    "window:default", "webview:default", "app:default", "image:default", "resources:default",
    "menu:default", "tray:default", "app:allow-set-app-theme", "window:allow-set-background-color",
    "webview:allow-set-webview-background-color", "window:allow-start-dragging", "dialog:default",
    "shell:default",
};
constexpr Capability kCapability{config::kCapability, kEveryWindow, kDefaultPermissions};

// Linear scan, run only while the table is being resolved. The reference points into a constant
// array, so it stays valid for the whole run; were an id defined twice, the first row would win.
const Permission& permission(std::string_view id) {
  for (const auto& p : kPermissions) {
    if (p.id == id) return p;
  }
  // A logic_error, because only an edit to the tables above can cause it; no input from a page
  // reaches this lookup.
  throw std::logic_error("capability names an unknown permission " + std::string(id));
}

// Key -> the window patterns of each grant allowing it, resolved once from
// the tables above.
struct ResolvedTable {
  // Owns the text that both `keys` and the map's keys point into. Growing it past its reserved
  // capacity, or copying the struct, would leave those views pointing at strings of another owner
  // or at freed memory.
  std::vector<std::string> key_storage;
  std::vector<std::string_view> keys;  // in the order of their first grant
  // A key granted by two permissions has two entries: "get_mlx_ipc_prefs" is in both application
  // command sets, so its vector holds the same pattern list twice.
  std::unordered_map<std::string_view, std::vector<Names>> grants;
};

// Works in two passes. The first lists every grant, duplicates included, which gives an upper
// bound for the number of distinct keys; the second stores each key once and collects its window
// patterns.
ResolvedTable resolve() {
  ResolvedTable t;
  std::vector<std::pair<std::string, Names>> granted;
  for (const auto id : kCapability.permissions) {
    const Permission& p = permission(id);
    for (const auto command : p.commands) {
      // Application commands keep their bare name, as in "greet"; the others become
      // "plugin:<module>|<command>", for instance "plugin:path|join". Callers must use exactly
      // this spelling.
      granted.emplace_back(p.module.empty() ? std::string(command)
                                            : "plugin:" + std::string(p.module) + "|" + std::string(command),
                           kCapability.windows);
    }
  }
  // Keys first, then views into them: the storage no longer moves.
  t.key_storage.reserve(granted.size());
  for (const auto& [key, windows] : granted) {
    // A repeated key only gains another pattern list. Storing its text again would put it twice
    // into `keys`.
    if (t.grants.contains(key)) {
      t.grants.find(key)->second.push_back(windows);
      continue;
    }
    // The view must be taken from the stored copy, not from `key`: that string belongs to the
    // local `granted` and is gone when the function returns.
    const std::string_view view = t.key_storage.emplace_back(key);
    t.keys.push_back(view);
    t.grants[view].push_back(windows);
  }
  // Returned by move or built in place, either of which keeps the strings at their addresses, so
  // the views stay valid.
  return t;
}

// Built at the first call; the language guarantees that threads arriving together wait for a
// single initialization. The table is const afterwards, so lookups take no lock. If resolve()
// throws, nothing is kept and the next call tries again.
const ResolvedTable& table() {
  static const ResolvedTable t = resolve();
  return t;
}

// '*' matches any run of characters, '?' one character; iterative, so a
// pattern costs no recursion.
bool glob_match(std::string_view pattern, std::string_view text) {
  // `star` is the position of the last '*' passed, npos while there is none; `resume` is the text
  // position from which that '*' is currently assumed to end.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The '*' first tries to match nothing: the pattern moves past it while the text stays where
      // it is.
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last '*' takes one more character and matching restarts behind it. With
      // "ma*n" against "main", 'n' fails on 'i' at position 2, so `resume` becomes 3, where 'n'
      // matches and both strings end together. Going back to the latest '*' is enough, as an
      // earlier one could gain nothing by taking more.
      p = star + 1;
      t = ++resume;
    } else {
      // No '*' has been passed that could absorb the difference.
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so whatever remains of the pattern must have been '*' alone: "main*"
  // accepts "main", while "main?" does not, as '?' needs a character.
  return p == pattern.size();
}

// Shared by two refusals, a key that no permission grants and a window that no pattern matches, so
// the text alone does not tell them apart.
std::string not_granted(std::string_view key) {
  const std::string k(key);
  return "Command " + k + " not allowed: no permission grants it / 命令 " + k + " 未获授权";
}

}  // namespace

bool is_local_page(std::string_view uri) {
  const auto parsed = boost::urls::parse_uri(uri);
  // An empty string or a relative path such as "/index.html" has no scheme, so it fails to parse
  // and counts as foreign.
  if (!parsed) return false;
  const auto& u = *parsed;
  // Scheme and host ignore letter case, hence the lowering before the comparison. The host is
  // compared in its encoded form, so a percent-encoded spelling such as "%61pp" is not taken for
  // "app".
  return ascii_lower(u.scheme()) == config::kScheme && u.has_authority() && !u.has_userinfo() &&
         !u.has_port() && ascii_lower(u.encoded_host()) == config::kHost;
}

// Returns nullopt when the call is allowed and the text of the refusal otherwise; a caller that
// reads an empty result as failure would turn the check around.
std::optional<std::string> check_permission(std::string_view key, const CallOrigin& origin) {
  const auto& t = table();
  // The match is exact and case-sensitive. "plugin:window|close" finds nothing, because "close" is
  // listed for the resources module only.
  const auto found = t.grants.find(key);
  if (found == t.grants.end()) return not_granted(key);
  // Tested before any window pattern, so a foreign page is refused even when it is shown in a
  // window whose label would match.
  if (!is_local_page(origin.page_url)) {
    const std::string k(key);
    return "Command " + k + " not allowed: only the application's own pages may call commands / 命令 " + k +
           " 仅允许应用自身页面调用";
  }
  // Grants add up: one matching pattern in any of them allows the call, and no entry can take a
  // permission away again.
  for (const Names windows : found->second) {
    for (const auto pattern : windows) {
      if (glob_match(pattern, origin.window_label)) return std::nullopt;
    }
  }
  return not_granted(key);
}

// Each key once, however many permissions grant it. The span and its strings belong to the static
// table, so callers may hold them without copying while the program runs.
std::span<const std::string_view> allowed_command_keys() { return table().keys; }

}  // namespace norvix::shell
