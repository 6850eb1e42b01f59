/*
 * Copies preferences from the settings document into process-wide cells. Start-up hydration sets
 * the cells whose members are present and usable, then ends in the same apply routine that a save
 * runs. Lookups go through helpers that treat a wrong type like a missing member, so a malformed
 * document does not stop the remaining cells from being set.
 */
#include "app/ui_settings_cells.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/json_bounded.h"
#include "base/metal_pool.h"
#include "cache/l3_cache.h"
#include "inference/ipc_settings.h"
#include "inference/mlx_profile.h"
#include "inference/resident_worker.h"

namespace norvix {

namespace {

// A non-negative JSON integer that fits 32 bits; anything else is absent.
std::optional<std::uint32_t> u32_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  // Parsed non-negative integers are held as unsigned, so -1 and 4.0 both count as absent.
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto value = it->get<std::uint64_t>();
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Null stands for a missing key and for a parent that is no object, which lets callers chain
// lookups. The pointer refers into the document and lasts only as long as it does.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The preferred mirror under its current key, else under the older spelling.
std::optional<std::string> preferred_mirror(const nlohmann::json& settings) {
  const nlohmann::json* download = member(settings, "download");
  if (download == nullptr) return std::nullopt;
  for (const char* key : {"preferredMirror", "preferred_mirror"}) {
    // A value that is not a string is passed over, so the older spelling can still supply the
    // name.
    if (const nlohmann::json* name = member(*download, key); name != nullptr && name->is_string()) {
      return name->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

void apply_ui_settings(const nlohmann::json& settings) {
  const nlohmann::json* enabled = nullptr;
  if (const nlohmann::json* cache = member(settings, "cache")) enabled = member(*cache, "l3_enabled");
  set_l3_enabled(enabled == nullptr || !enabled->is_boolean() || enabled->get<bool>());
}

void apply_ui_settings_text(std::string_view text) {
  if (auto settings = try_parse_json_bounded(text)) apply_ui_settings(*settings);
}

void hydrate_preference_cells(const nlohmann::json& settings) {
  if (const nlohmann::json* ipc = member(settings, "mlxIpc")) {
    MlxIpcPrefs prefs;
    if (ipc->is_object()) {
      prefs.kv_bits = u32_member(*ipc, "kvBits");
      prefs.kv_group_size = u32_member(*ipc, "kvGroupSize");
      prefs.quantized_kv_start = u32_member(*ipc, "quantizedKvStart");
    }
    // Stored even when "mlxIpc" is not an object: a null there resets all three options to absent,
    // while a document without the key leaves them alone.
    store_mlx_ipc_prefs(prefs);
  }
  if (const nlohmann::json* fraction = member(settings, "mlxMetalMemoryPoolFraction");
      fraction != nullptr && fraction->is_number()) {
    set_metal_memory_pool_fraction(fraction->get<double>());
  }
  if (const nlohmann::json* resident = member(settings, "mlxResidentWorker");
      resident != nullptr && resident->is_boolean()) {
    set_resident_worker_switch(resident->get<bool>());
  }
  if (auto mirror = preferred_mirror(settings)) set_hub_mirror_preference(std::move(mirror));
  // Unlike the cells above, the L3 switch is set even when the document does not name it: an empty
  // document turns it on.
  apply_ui_settings(settings);
}

}  // namespace norvix
