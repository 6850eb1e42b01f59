/*
 * Derives the upper limits for tuning from the hardware profile: its values are narrowed to 32
 * bits where the field needs it, a zero is raised to 1, and the context size and thread count are
 * then lowered to the model's own settings.
 */
#include "inference/mlx_tuning_ceiling.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace norvix {
namespace {

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t clamp32(std::uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v); }

}  // namespace

nlohmann::ordered_json mlx_tuning_ceiling_to_json(const MlxTuningCeilingSnapshot& c) {
  nlohmann::ordered_json j;
  j["maxKvSizeCap"] = c.max_kv_size_cap;
  j["maxParallelSlots"] = c.max_parallel_slots;
  j["maxBatchSize"] = c.max_batch_size;
  j["mlxCpuThreadsCap"] = c.mlx_cpu_threads_cap;
  return j;
}

MlxTuningCeilingSnapshot mlx_tuning_ceiling_for(const AppleSiliconConfig& hw, const EffectiveMlxProfile& eff) {
  MlxTuningCeilingSnapshot c;
  const std::uint32_t kv = std::max<std::uint32_t>(1, clamp32(hw.max_kv_size));
  // A model setting can only lower the hardware limit: 8192 from the hardware and 4096 from the
  // model give 4096.
  c.max_kv_size_cap = eff.max_kv_size ? std::min(*eff.max_kv_size, kv) : kv;
  c.max_batch_size = std::max<std::uint64_t>(1, std::min(hw.batch_size, hw.max_batch_size));
  c.max_parallel_slots = std::max<std::uint32_t>(1, clamp32(hw.parallel.num_parallel));
  const std::uint32_t threads = std::max<std::uint32_t>(1, clamp32(hw.cpu_threads));
  c.mlx_cpu_threads_cap = eff.cpu_thread_count ? std::min(*eff.cpu_thread_count, threads) : threads;
  return c;
}

MlxTuningCeilingSnapshot compute_mlx_tuning_ceiling(std::string_view model_key) {
  return mlx_tuning_ceiling_for(detect_apple_silicon_config(), resolve_effective_mlx_profile(model_key, std::nullopt));
}

}  // namespace norvix
