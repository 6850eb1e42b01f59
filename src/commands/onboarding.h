// The first-run wizard's commands: whether onboarding was completed, and the
// models-library root (the stored choice in app_preferences and the
// process-wide root cell that downloads and the local scan read).
//
// Functions over the store and the cell; each holds the store's connection
// lock for one statement and the cell's lock only for a copy or replacement.
// Blocking (SQLite, directory creation); safe from any thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace norvix {
class AppStore;
}

namespace norvix::commands {

// {onboardingCompleted, modelsLibraryRoot, defaultModelsLibraryRoot,
// usingCustomRoot}; a flag that cannot be read counts as false.
nlohmann::ordered_json onboarding_state(AppStore& store);

// Creates the folder, resolves it, stores it and makes it the current root.
// Refuses the empty text, a folder that cannot be created, and a folder that
// resolves to "/" or to the home directory itself (the library's folders
// would sit among all the user's files). A failed write changes no cell.
Status<std::string> set_models_library_root_path(AppStore& store, std::string_view path);
// Clears the stored root and makes the default the current root.
Status<std::string> reset_models_library_root_to_default(AppStore& store);
Status<std::string> set_onboarding_completed(AppStore& store, bool done);

}  // namespace norvix::commands
