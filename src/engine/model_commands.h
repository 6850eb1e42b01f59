// The model commands besides loading: unload, delete, import, and the
// read-only list and detail commands over the local library, the model list
// and the engine table.
//
// Bodies block (disk scans, deletes): run them on the blocking pool. They hold
// no lock of their own; the engine manager takes its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "engine/model_load.h"
#include "engine/model_metadata.h"

namespace norvix {

// Unloads the given id, or every loaded model when the id is absent or empty.
nlohmann::json unload_model_body(ModelEngineManager& engines, const std::optional<std::string>& model_id);
// The body, then the served-model list is refreshed.
nlohmann::json unload_model(const ModelCommandContext& ctx, const std::optional<std::string>& model_id);

// Removes the model's files, which must lie strictly inside the models-library
// root (canonical paths compared component by component); unloads it first.
Status<AppError> delete_model_body(const ModelCommandContext& ctx, const std::string& model_id);
// The body, then the served-model list is refreshed (also after a failure
// that already unloaded the model).
Status<AppError> delete_model(const ModelCommandContext& ctx, const std::string& model_id);

// Describes one file as a model record; stores, copies and registers nothing.
ModelMetadata import_local_model(const std::string& path);

std::vector<ModelMetadata> get_local_models(const ModelCommandContext& ctx);
std::optional<ModelMetadata> get_model_detail(const ModelCommandContext& ctx, const std::string& model_id);
std::vector<std::string> get_loaded_model_ids(const ModelEngineManager& engines);

struct ModelInstance {
  ModelMetadata metadata;
  std::string status;  // "Loaded" or "NotLoaded"
  std::optional<double> memory_usage_mb;
  std::optional<std::uint64_t> last_used;     // Unix ms of the registration
  std::optional<std::uint64_t> load_time_ms;  // not measured: always none
};
struct ModelsWithInstances {
  std::vector<ModelMetadata> models;
  std::vector<ModelInstance> instances;
};
nlohmann::ordered_json models_with_instances_to_json(const ModelsWithInstances& value);
// The full model list, each paired with its state in the engine table.
Result<ModelsWithInstances> get_models_with_instances(const ModelCommandContext& ctx);

struct ModelStats {
  std::uint64_t total_models = 0;
  std::uint64_t loaded_models = 0;
  std::uint64_t total_size_bytes = 0;
  double total_memory_usage_mb = 0.0;
};
nlohmann::ordered_json model_stats_to_json(const ModelStats& stats);
// Totals of the model list, with the loaded count from the engine table and
// the booked memory from the memory registry. A failing list counts as empty.
ModelStats get_model_stats(const ModelCommandContext& ctx);

}  // namespace norvix
