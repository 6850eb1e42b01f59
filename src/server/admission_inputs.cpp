// Where admission reads the machine's memory, the pool share and the model's size.
#include <cstdlib>
#include <filesystem>

#include "base/metal_pool.h"
#include "engine/weight_estimate.h"
#include "inference/mlx_profile.h"
#include "server/admission.h"
#include "base/utf8.h"

namespace norvix {

AdmissionMemoryInputs current_admission_memory_inputs() {
  AdmissionMemoryInputs in;
  std::tie(in.total_mib, in.available_mib) = system_memory_mib();
  in.pool_fraction = metal_memory_pool_fraction();
  const char* model_path = std::getenv("VESMAR_MODEL_PATH");
  if (model_path != nullptr && *model_path != '\0') {
    const std::filesystem::path path(model_path);
    std::string name = path.filename().string();
    // A path that ends in a slash, such as "/models/foo/", has an empty filename() and takes the
    // fallback name too; the weights are still looked up by the full path.
    if (name.empty() || !is_valid_utf8(name)) name = "active-model";
    in.weights_mib = model_weight_mib(path, name);
    in.slack_mib = activation_kv_slack_mib(name);
  } else {
    // With the variable unset or empty no weights are counted, yet the slack is still asked for,
    // under the same fallback name used above.
    in.weights_mib = 0;
    in.slack_mib = activation_kv_slack_mib("active-model");
  }
  return in;
}

std::optional<std::uint32_t> current_kv_bits_preference() { return read_global_mlx_ipc_prefs().kv_bits; }

}  // namespace norvix
