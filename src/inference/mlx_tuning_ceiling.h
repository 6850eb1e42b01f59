// The tuning ceiling: the largest settings the auto-tune benchmark and the
// autonomous tuner may try for a model on this machine, from the hardware
// profile and the model's effective settings. Plain value; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "inference/mlx_profile.h"
#include "system/hardware_profile.h"

namespace norvix {

struct MlxTuningCeilingSnapshot {
  std::uint32_t max_kv_size_cap = 1;
  std::uint32_t max_parallel_slots = 1;
  std::uint64_t max_batch_size = 1;
  std::uint32_t mlx_cpu_threads_cap = 1;
  bool operator==(const MlxTuningCeilingSnapshot&) const = default;
};

// {"maxKvSizeCap", "maxParallelSlots", "maxBatchSize", "mlxCpuThreadsCap"} in this order.
nlohmann::ordered_json mlx_tuning_ceiling_to_json(const MlxTuningCeilingSnapshot& ceiling);

// The ceiling for a hardware profile and a model's effective settings.
MlxTuningCeilingSnapshot mlx_tuning_ceiling_for(const AppleSiliconConfig& hardware,
                                                const EffectiveMlxProfile& effective);

// The ceiling of a model on this machine: the live hardware profile and the
// model's effective settings (from the profile cache, no database access).
MlxTuningCeilingSnapshot compute_mlx_tuning_ceiling(std::string_view model_key);

}  // namespace norvix
