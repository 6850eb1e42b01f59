/*
 * Carries out the model commands by combining two sources of truth: the model list or disk scan
 * obtained through the context, and the engine manager's table of loaded and loading models.
 * Unload and delete change state in a body function, and their wrappers then refresh the
 * served-model list. The other commands only read, and some have a JSON converter beside them.
 * Nothing is cached between calls, so separate queries within one command can see different
 * moments.
 */
#include "engine/model_commands.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/json_optional.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/local_model_scan.h"
#include "engine/model_heuristics.h"
#include "engine/model_prechecks.h"

namespace norvix {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "tarvel::commands::model";

// True when `path` lies strictly below `root`, comparing whole components.
bool strictly_inside(const fs::path& root, const fs::path& path) {
  // Walks both paths in step. With root /m/lib, the path /m/lib/a matches three components and has
  // "a" left over, so it is inside. /m/lib2/a fails at the third component, which a plain string
  // prefix test would have accepted.
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A root written "/m/lib/" iterates with an empty last component, which would match no real
    // name in the path.
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  // Something non-empty must remain below the root; the root itself, with or without a trailing
  // separator, gives false, so a delete can't take the whole library.
  for (; p != path.end(); ++p) {
    if (!p->empty()) return true;
  }
  return false;
}

}  // namespace

// Unloads the ids one after another and builds a reply that reports success even when there was
// nothing to do. With "b" still loading and "a" loaded, the order is b, a: the message counts one
// model and one stopped load, and model_id is "b,a".
nlohmann::json unload_model_body(ModelEngineManager& engines, const std::optional<std::string>& model_id) {
  std::vector<std::string> ids;
  if (model_id && !model_id->empty()) {
    ids.push_back(*model_id);
  } else {
    // Every model of the engine table, and the loads still running (whose
    // model may not be in the table yet): the loads come first, so none of
    // them waits behind the unload of a model whose worker is busy.
    ids = engines.loading_model_ids();
    for (auto& id : engines.loaded_model_ids()) {
      // An id can be in both lists, because a load registers its engine before it ends. Added
      // twice, it would be unloaded twice and the second pass counted as a further model.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
  }
  nlohmann::json reply;
  reply["status"] = "NotLoaded";
  reply["success"] = true;
  if (ids.empty()) {
    reply["message"] = "没有已加载的模型";
    reply["model_id"] = nullptr;
    return reply;
  }
  std::string joined;
  std::size_t models = 0;
  std::size_t loads = 0;
  for (const auto& id : ids) {
    log::info(kTarget, "Unloading model: " + id);
    // An id given explicitly counts as unloaded even when it was not loaded.
    if (engines.unload_engine(id) == ModelEngineManager::Unloaded::Load) {
      // The manager answers Load even if the id already had a table entry, so an id is counted
      // once, on this side.
      ++loads;
    } else {
      ++models;
    }
    joined += (joined.empty() ? "" : ",") + id;
  }
  log::info(kTarget, "Model(s) unloaded successfully: " + joined);
  // A load stopped before it finished had loaded nothing: it is told apart.
  std::string message;
  if (models > 0) message = "已卸载 " + std::to_string(models) + " 个模型";
  if (loads > 0) {
    // The opening words depend on whether the model part was written. ids is not empty here, so at
    // least one count is above zero and the message is never blank.
    message += (message.empty() ? "已停止 " : "，并停止了 ") + std::to_string(loads) + " 个尚未完成的加载";
  }
  reply["message"] = message;
  reply["model_id"] = joined;
  return reply;
}

nlohmann::json unload_model(const ModelCommandContext& ctx, const std::optional<std::string>& model_id) {
  log::info(kTarget, "unload_model invoked", {{"log.origin", "user"}, {"model_id", model_id.value_or("")}});
  nlohmann::json reply = unload_model_body(*ctx.engines, model_id);
  // Must follow the unload, so that the refresh sees the table without these models.
  sync_served_model_ids(ctx);
  return reply;
}

// Runs every check before touching anything: a refused delete leaves the model loaded and its
// files in place. A removal that fails afterwards does not load the model again.
Status<AppError> delete_model_body(const ModelCommandContext& ctx, const std::string& model_id) {
  log::info(kTarget, "Deleting model file: " + model_id);
  const ModelSources sources = ctx.sources();
  const auto found = find_model_by_id(sources, model_id);
  if (!found) return Err{AppError::not_found("未找到模型: " + model_id)};
  if (!found->local_path) return Err{AppError::invalid_argument("该条目没有本机文件路径，无法删除")};

  std::error_code ec;
  // canonical() fails on a path that does not exist, so the root is created first.
  fs::create_directories(sources.library.root, ec);
  if (ec) return Err{AppError::io(ec.message())};
  const fs::path root = fs::canonical(sources.library.root, ec);
  if (ec) return Err{AppError::io("无法解析模型根目录: " + ec.message())};

  const fs::path stored(*found->local_path);
  if (!fs::exists(stored, ec)) return Err{AppError::not_found("模型路径不存在或已移动: " + *found->local_path)};
  // Resolves symbolic links and ".." so the containment test judges the real location. A link
  // inside the library that points elsewhere is therefore refused, and for an accepted link it is
  // the link's target that gets removed.
  const fs::path target = fs::canonical(stored, ec);
  if (ec) return Err{AppError::io("无法解析路径: " + ec.message())};
  if (!strictly_inside(root, target)) {
    return Err{AppError::invalid_argument("仅允许删除 Norvix 下载目录内的模型文件或目录")};
  }
  // Comes after the last check and before the files go, so the engine is no longer bound to the
  // path being removed.
  if (ctx.engines->is_model_loaded(model_id)) ctx.engines->unload_engine(model_id);

  // A model may be a whole directory, and plain remove() fails on one that is not empty.
  if (fs::is_directory(target, ec)) {
    fs::remove_all(target, ec);
    if (ec) return Err{AppError::io("删除目录失败: " + ec.message())};
  } else {
    fs::remove(target, ec);
    if (ec) return Err{AppError::io("删除文件失败: " + ec.message())};
  }
  log::info(kTarget, "Deleted model path: " + target.string());
  return {};
}

Status<AppError> delete_model(const ModelCommandContext& ctx, const std::string& model_id) {
  auto result = delete_model_body(ctx, model_id);
  sync_served_model_ids(ctx);
  return result;
}

// Always returns a record: a bad path shows up in the file_valid fields, not as an error. Only the
// size, validity and capability depend on the given path; the name, author and context length are
// fixed values.
ModelMetadata import_local_model(const std::string& path) {
  log::info(kTarget, "Importing local model from: " + path);
  ModelMetadata m;
  m.id = "imported-" + std::to_string(now_secs());
  m.name = "Imported Model";
  m.description = "Imported from local file";
  m.author = m.architecture = m.parameters = "Unknown";
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // On failure file_size returns the largest uintmax_t value, which must not reach the record as a
  // size.
  m.size_bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  m.max_context_length = 4096;
  m.tags = {"imported"};
  m.local_path = path;
  std::optional<std::string> problem;
  if (fs::is_regular_file(path, ec)) {
    problem = check_gguf_file(path);
  } else {
    problem = "路径不存在或不是普通文件";
  }
  m.file_valid = !problem;
  m.file_validation_error = problem;
  if (problem) m.file_validation_code = std::string(kModelFilesInvalidCode);
  m.capability = detect_model_capability({path});
  return m;
}

std::vector<ModelMetadata> get_local_models(const ModelCommandContext& ctx) {
  const ModelSources sources = ctx.sources();
  log::debug(kTarget, "get_local_models: scanning " + sources.library.root.string());
  return scan_local_model_dirs(sources.library);
}

std::optional<ModelMetadata> get_model_detail(const ModelCommandContext& ctx, const std::string& model_id) {
  log::debug(kTarget, "Getting model detail: " + model_id);
  return find_model_by_id(ctx.sources(), model_id);
}

// Leaves out ids whose load is still in progress, even if their engine is already registered, so
// this list can be shorter than the loaded count in the stats.
std::vector<std::string> get_loaded_model_ids(const ModelEngineManager& engines) {
  return engines.verified_model_ids();
}

nlohmann::ordered_json models_with_instances_to_json(const ModelsWithInstances& value) {
  nlohmann::ordered_json instances = nlohmann::ordered_json::array();
  for (const auto& i : value.instances) {
    nlohmann::ordered_json j;
    j["metadata"] = model_metadata_to_json(i.metadata);
    j["status"] = i.status;
    j["memory_usage_mb"] = json_or_null(i.memory_usage_mb);
    j["last_used"] = json_or_null(i.last_used);
    j["load_time_ms"] = json_or_null(i.load_time_ms);
    instances.push_back(std::move(j));
  }
  nlohmann::ordered_json out;
  out["models"] = model_metadata_list_to_json(value.models);
  out["instances"] = std::move(instances);
  return out;
}

Result<ModelsWithInstances> get_models_with_instances(const ModelCommandContext& ctx) {
  log::debug(kTarget, "Getting models with instances");
  auto list = ctx.sources().full_model_list();
  // A failing list fails the whole command, unlike in get_model_stats.
  if (!list) return Err{std::move(list).error()};
  ModelsWithInstances out;
  out.models = std::move(list).value();
  for (const auto& m : out.models) {
    ModelInstance inst{m, "NotLoaded", std::nullopt, std::nullopt, std::nullopt};
    if (ctx.engines->is_model_loaded(m.id)) {
      inst.status = "Loaded";
      // The record may be gone if an unload ran since the check above; the instance then stays
      // "Loaded" with no figures.
      if (auto rec = ctx.engines->memory().record(m.id)) {
        inst.memory_usage_mb = rec->memory_mb;
        inst.last_used = static_cast<std::uint64_t>(rec->loaded_at_unix_ms);
      }
    }
    out.instances.push_back(std::move(inst));
  }
  return out;
}

nlohmann::ordered_json model_stats_to_json(const ModelStats& stats) {
  nlohmann::ordered_json j;
  j["total_models"] = stats.total_models;
  j["loaded_models"] = stats.loaded_models;
  j["total_size_bytes"] = stats.total_size_bytes;
  j["total_memory_usage_mb"] = stats.total_memory_usage_mb;
  return j;
}

ModelStats get_model_stats(const ModelCommandContext& ctx) {
  log::debug(kTarget, "Getting model stats");
  ModelStats stats;
  if (auto list = ctx.sources().full_model_list()) {
    stats.total_models = list->size();
    for (const auto& m : *list) {
      // Adds with saturation, testing before the sum can wrap: at UINT64_MAX - 5, adding 10 gives
      // UINT64_MAX instead of 4.
      stats.total_size_bytes =
          stats.total_size_bytes > UINT64_MAX - m.size_bytes ? UINT64_MAX : stats.total_size_bytes + m.size_bytes;
    }
  }
  // Taken from the engine table regardless of the list, so it can be above zero while total_models
  // is 0.
  stats.loaded_models = ctx.engines->loaded_model_ids().size();
  stats.total_memory_usage_mb = ctx.engines->memory().total_mb();
  return stats;
}

}  // namespace norvix
