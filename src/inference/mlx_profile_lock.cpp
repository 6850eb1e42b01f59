#include "inference/mlx_profile_lock.h"

#include <atomic>
#include <map>
#include <memory>

namespace norvix {
namespace {

struct ProfileSlot {
  std::mutex mu;
  std::atomic<std::uint64_t> clears{0};
};

// Entries are never removed, so a slot outlives every lock on it; there is
// one per model id this process has tuned or cleared.
ProfileSlot& slot_of(const std::string& model_key) {
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<ProfileSlot>> table;
  const std::lock_guard lock(table_mu);
  auto& slot = table[model_key];
  if (!slot) slot = std::make_unique<ProfileSlot>();
  return *slot;
}

}  // namespace

std::unique_lock<std::mutex> lock_mlx_profile_for_update(const std::string& model_key) {
  return std::unique_lock(slot_of(model_key).mu);
}

std::uint64_t mlx_profile_clear_count(const std::string& model_key) { return slot_of(model_key).clears.load(); }

void count_mlx_profile_clear(const std::string& model_key) { slot_of(model_key).clears.fetch_add(1); }

}  // namespace norvix
