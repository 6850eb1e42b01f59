// Puts the process-wide preference cells back as they were when the guard
// was made. The resident switch is read with VESMAR_MLX_RESIDENT unset, which
// would otherwise override it.
#pragma once

#include <optional>
#include <string>

#include "base/metal_pool.h"
#include "cache/l3_cache.h"
#include "inference/ipc_settings.h"
#include "inference/mlx_profile.h"
#include "inference/resident_worker.h"
#include "support/temp_dir.h"

namespace norvix::test {

class CellsGuard {
 public:
  CellsGuard() {
    env_.set("VESMAR_MLX_RESIDENT", std::nullopt);
    resident_ = resident_worker_enabled();
  }
  ~CellsGuard() {
    set_l3_enabled(l3_);
    set_metal_memory_pool_fraction(fraction_);
    set_resident_worker_switch(resident_);
    set_hub_mirror_preference(mirror_);
    store_mlx_ipc_prefs(prefs_);
  }
  CellsGuard(const CellsGuard&) = delete;
  CellsGuard& operator=(const CellsGuard&) = delete;

 private:
  ScopedEnv env_;
  bool resident_ = true;
  bool l3_ = l3_enabled();
  double fraction_ = metal_memory_pool_fraction();
  std::string mirror_ = current_mirror_name();
  MlxIpcPrefs prefs_ = read_global_mlx_ipc_prefs();
};

}  // namespace norvix::test
