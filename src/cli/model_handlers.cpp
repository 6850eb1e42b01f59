#include "cli/model_handlers.h"

#include "base/log.h"
#include "cli/handler.h"
#include "cli/overload.h"
#include "engine/model_commands.h"

namespace norvix::cli {
namespace {

constexpr const char* kTarget = "tarvel::cli::handler";

using Outcome = Status<std::string>;

Outcome list_models(const ModelList& c, CliContext& context, std::ostream& out) {
  log::info(kTarget, "列出本机已下载模型");
  std::vector<ModelMetadata> models = get_local_models(context.models);
  if (c.query) {
    std::erase_if(models, [&](const ModelMetadata& m) { return !model_matches_query(model_row(m), *c.query); });
  }
  if (c.format == "json") {
    out << model_metadata_list_to_json(models).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return {};
  }
  std::vector<ModelRow> rows;
  for (const auto& m : models) rows.push_back(model_row(m));
  print_model_table(rows, out);
  return {};
}

Outcome load(const ModelLoad& c, CliContext& context, std::ostream& out) {
  log::info(kTarget, "加载模型: " + c.model_id);
  if (c.quantization) out << "（提示：本机加载不区分量化档；已忽略 --quantization " << *c.quantization << "）\n";
  auto result = load_model_body(context.models, c.model_id, std::nullopt);
  if (!result) return Err{result.error().to_string()};
  out << result->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return {};
}

Outcome unload(CliContext& context, std::ostream& out) {
  log::info(kTarget, "卸载已加载模型");
  out << unload_model_body(*context.models.engines, std::nullopt).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return {};
}

Outcome remove(const ModelRemove& c, CliContext& context, std::ostream& out) {
  log::info(kTarget, "删除模型: " + c.model_id + " (force: " + (c.force ? "true" : "false") + ")");
  if (!c.force) {
    out << "将删除本机文件。确认请加上 --force\n";
    return {};
  }
  if (auto done = delete_model_body(context.models, c.model_id); !done) return Err{done.error().to_string()};
  out << "已删除: " << c.model_id << "\n";
  return {};
}

Outcome info(const ModelInfo& c, CliContext& context, std::ostream& out) {
  const auto found = get_model_detail(context.models, c.model_id);
  if (!found) {
    out << "未找到模型: " << c.model_id << "\n";
    return {};
  }
  out << model_metadata_to_json(*found).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return {};
}

}  // namespace

ModelRow model_row(const ModelMetadata& m) {
  return ModelRow{m.id, m.name, m.description, m.hf_repo, m.local_path, m.file_valid, m.file_validation_error};
}

Status<std::string> run_model_command(const ModelCommand& command, CliContext& context, std::ostream& out) {
  return std::visit(Overload{
                        [&](const ModelList& c) { return list_models(c, context, out); },
                        [&](const ModelDownload&) -> Outcome {
                          return Err{not_in_this_build("download planning (a repository id to download tasks)", "下载任务规划（由仓库 ID 创建下载任务）")};
                        },
                        [&](const ModelLoad& c) { return load(c, context, out); },
                        [&](const ModelUnload&) { return unload(context, out); },
                        [&](const ModelRemove& c) { return remove(c, context, out); },
                        [&](const ModelInfo& c) { return info(c, context, out); },
                        [&](const ModelSearch&) -> Outcome {
                          return Err{not_in_this_build("the Hub model search", "Hub 模型搜索")};
                        },
                    },
                    command);
}

}  // namespace norvix::cli
