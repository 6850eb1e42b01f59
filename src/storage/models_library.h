// The models-library root: the folder under which downloads and local models
// live. A process-wide cell (read-write locked) holds the current root; the
// store's app_preferences row keeps the user's choice across runs.
// Cell operations are safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvix {

class AppStore;

// Current root (a copy); the platform's default models library until a root
// is applied or replaced.
std::filesystem::path models_library_root();
void replace_models_library_root(std::filesystem::path root);

// Installs the stored root, or the platform's default models library when
// none is stored. Never fails.
void apply_models_library_root(AppStore& store);

// The desktop shell's native folder chooser: shows a dialog with the title and
// answers the chosen folder, or nullopt when cancelled. Blocks its caller.
using FolderChooser = std::function<std::optional<std::string>(std::string_view title)>;

inline constexpr std::string_view kPickModelsLibraryTitle = "选择模型库存放文件夹";

// Command body: the chosen folder's path as a JSON string, or null. Stores nothing.
nlohmann::json pick_models_library_folder(const FolderChooser& chooser);

}  // namespace norvix
