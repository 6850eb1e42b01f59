// The command permission table: which page may call which command or shell
// operation. Checked for every call before the dispatcher sees it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvix::shell {

// Where a call comes from.
struct CallOrigin {
  std::string window_label;  // "main"
  std::string page_url;      // the web view's current URI
};

// nullopt: allowed. Otherwise the refusal text the page's call is rejected with.
// `key` is a command name ("load_model") or "plugin:<module>|<operation>".
std::optional<std::string> check_permission(std::string_view key, const CallOrigin& origin);

// True when the URI is a page of the embedded application (scheme norvix, host app).
bool is_local_page(std::string_view uri);

// Every key the table allows, application commands first.
std::span<const std::string_view> allowed_command_keys();

}  // namespace norvix::shell
