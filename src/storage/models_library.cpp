#include "storage/models_library.h"

#include <mutex>
#include <shared_mutex>

#include "platform/paths.h"
#include "storage/app_store.h"

namespace norvix {
namespace {

struct RootCell {
  std::shared_mutex mu;
  std::filesystem::path root = platform::default_models_library();
};

RootCell& cell() {
  static RootCell c;  // created on first use, with the default root
  return c;
}

}  // namespace

std::filesystem::path models_library_root() {
  std::shared_lock lock(cell().mu);
  return cell().root;
}

void replace_models_library_root(std::filesystem::path root) {
  std::unique_lock lock(cell().mu);
  cell().root = std::move(root);
}

void apply_models_library_root(AppStore& store) {
  // Read first: the store lock is never held while the cell's lock is taken.
  const std::optional<std::string> stored = store.get_models_library_root();
  replace_models_library_root(stored ? std::filesystem::path(*stored) : platform::default_models_library());
}

nlohmann::json pick_models_library_folder(const FolderChooser& chooser) {
  if (!chooser) return nullptr;
  std::optional<std::string> chosen = chooser(kPickModelsLibraryTitle);
  if (!chosen) return nullptr;
  return *chosen;
}

}  // namespace norvix
