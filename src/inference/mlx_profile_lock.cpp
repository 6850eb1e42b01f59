#include "inference/mlx_profile_lock.h"

#include <map>
#include <memory>

namespace norvix {

std::unique_lock<std::mutex> lock_mlx_profile_for_update(const std::string& model_key) {
  // Entries are never removed, so a mutex outlives every lock on it; there is
  // one per model id this process has tuned.
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::mutex* mu = nullptr;
  {
    const std::lock_guard lock(table_mu);
    auto& slot = table[model_key];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  return std::unique_lock(*mu);
}

}  // namespace norvix
