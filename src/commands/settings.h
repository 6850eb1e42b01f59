// The settings page's document commands: reading the stored UI settings and
// saving them, which runs the apply routine on what was saved.
//
// Functions over the store; each holds its connection lock for one statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/app_store.h"

namespace norvix::commands {

// The stored text unchanged; nullopt when there is none, or it is blank or "{}".
Result<std::optional<std::string>, std::string> get_app_ui_settings(AppStore& store);
// Stores the text exactly as given (JSON or not), then applies it. A failed
// write changes no cell.
Status<std::string> save_app_ui_settings(AppStore& store, std::string_view settings_json);

}  // namespace norvix::commands
