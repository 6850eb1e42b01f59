/*
 * Carries out the model subcommands: list, download, load, unload, remove, info and search.
 * run_model_command picks the function, which calls the engine, hub or download layer through the
 * context and prints JSON or text. A download takes the longest path: tasks are created, each is
 * started, and wait_for_downloads polls them until none is running. Errors come back as text,
 * while a model that is not found or a removal without --force is a printed message with a
 * successful result.
 */
#include "cli/model_handlers.h"

#include <chrono>
#include <cstdio>

#include "base/log.h"
#include "cli/handler.h"
#include "cli/json_output.h"
#include "cli/overload.h"
#include "cli/table_text.h"
#include "downloads/control.h"
#include "planning/download_planning.h"
#include "engine/model_commands.h"
#include "hub/business_cache.h"
#include "hub/model_lists.h"
#include "storage/models_library.h"

namespace norvix::cli {
namespace {

constexpr const char* kTarget = "tarvel::cli::handler";

using Outcome = Status<std::string>;

Outcome list_models(const ModelList& c, CliContext& context, std::ostream& out) {
  log::info(kTarget, "列出本机已下载模型");
  std::vector<ModelMetadata> models = get_local_models(context.models);
  // Filtering comes before the choice of format, so JSON and table show the same models. Any
  // format other than "json" gives the table.
  if (c.query) {
    std::erase_if(models, [&](const ModelMetadata& m) { return !model_matches_query(model_row(m), *c.query); });
  }
  if (c.format == "json") {
    print_json(out, model_metadata_list_to_json(models));
    return {};
  }
  std::vector<ModelRow> rows;
  for (const auto& m : models) rows.push_back(model_row(m));
  print_model_table(rows, out);
  return {};
}

// The model stays loaded only for this run: run_cli_command unloads whatever is still loaded once
// the handler returns. A quantization option is mentioned in the output and does not reach the
// loader.
Outcome load(const ModelLoad& c, CliContext& context, std::ostream& out) {
  log::info(kTarget, "加载模型: " + c.model_id);
  if (c.quantization) out << "（提示：本机加载不区分量化档；已忽略 --quantization " << *c.quantization << "）\n";
  auto result = load_model_body(context.models, c.model_id, std::nullopt);
  if (!result) return Err{result.error().to_string()};
  print_json(out, *result);
  return {};
}

// Works on this process's own engine manager, so a model held by a running desktop program is not
// affected.
Outcome unload(CliContext& context, std::ostream& out) {
  log::info(kTarget, "卸载已加载模型");
  print_json(out, unload_model_body(*context.models.engines, std::nullopt));
  return {};
}

Outcome remove(const ModelRemove& c, CliContext& context, std::ostream& out) {
  log::info(kTarget, "删除模型: " + c.model_id + " (force: " + (c.force ? "true" : "false") + ")");
  // Without the flag nothing is deleted and the command still succeeds, so a script cannot tell
  // from the exit status that the model is still there.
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
  print_json(out, model_metadata_to_json(*found));
  return {};
}

std::string progress_line(const DownloadProgressPayload& p) {
  char buf[128];
  // Dividing by 1048576 (1024 × 1024) scales the speed, so 5242880 is shown as 5.0 MB/s. snprintf
  // bounds the write to the buffer.
  std::snprintf(buf, sizeof buf, "%.1f%% · %.1f MB/s · ", p.progress, p.speed_bps / 1048576.0);
  return "  [" + p.task_id + "] " + buf + std::string(download_status_name(p.status));
}

// One pass over the tasks: true while one still runs; `failed` names the last
// task that failed, was cancelled, vanished, or stopped without completing.
bool poll_downloads(DownloadManagerState& downloads, const std::vector<std::string>& ids, bool verbose,
                    std::optional<std::string>& failed, std::ostream& out) {
  bool running = false;
  for (const auto& id : ids) {
    // Membership first: a transfer that ends between the two reads shows its final status.
    const bool in_flight = downloads.with_in_flight_write([&](std::set<std::string>& s) { return s.contains(id); });
    const auto progress = get_download_progress(downloads, id);
    // A task without a progress record counts as failed and does not keep the wait alive.
    if (!progress) {
      failed = id;
      continue;
    }
    if (verbose) out << progress_line(*progress) << "\n" << std::flush;
    if (progress->status == DownloadStatus::Failed || progress->status == DownloadStatus::Cancelled) {
      failed = id;
    } else if (progress->status != DownloadStatus::Completed) {
      // A status that is not final counts as running only while the task is in the in-flight set.
      // Without this test, a task whose transfer stopped without reaching a final status would be
      // waited for forever.
      if (in_flight) {
        running = true;
      } else {
        failed = id;
      }
    }
  }
  return running;
}

Outcome download(const ModelDownload& c, CliContext& context, std::ostream& out) {
  log::info(kTarget, "下载模型: " + c.model_id + " (quant: " + c.quantization +
                         ", cn_mirror: " + (c.cn_mirror ? "true" : "false") + ")");
  const auto endpoints = current_hub_endpoints();
  if (!endpoints) return Err{endpoints.error().to_string()};
  // The fields are filled by position, with the model id first and the quantization sixth, so
  // reordering DownloadRequest changes what is sent here.
  DownloadRequest request{c.model_id, {}, {}, {}, {}, c.quantization, {}};
  // The official host is preferred unless --cn-mirror is given; with the flag the preference stays
  // unset.
  if (!c.cn_mirror) request.preferred_mirror = endpoints->official_host();
  auto ids = create_download_task(context.downloads, *endpoints, models_library_root(), request);
  if (!ids) return Err{ids.error().to_string()};
  out << "已创建下载任务: " << debug_id_list(*ids) << "\n";
  // One model can give several tasks. If one fails to start, the command returns at once, and
  // run_cli_command shuts down those already started.
  for (const auto& id : *ids) {
    if (auto started = start_download(context.downloads, id); !started) return Err{started.error().to_string()};
  }
  out << "下载进行中…（Ctrl+C 可中断进程；任务状态在应用内仍可查看）\n" << std::flush;
  return wait_for_downloads(context.downloads, *ids, context.verbose, out);
}

Outcome search(const ModelSearch& c, std::ostream& out) {
  log::info(kTarget, "搜索模型: " + c.query + " (source: " + c.source + ")");
  const auto endpoints = current_hub_endpoints();
  if (!endpoints) return Err{endpoints.error().to_string()};
  auto found = search_models(*endpoints, business_cache(), ModelLibrary{models_library_root()}, c.query);
  if (!found) return Err{found.error().to_string()};
  out << "共 " << found->size() << " 条（关键词: " << c.query << "）\n";
  // At most 50 rows are printed. With 73 results the closing line reports 23 more; its size test
  // also keeps the unsigned subtraction from wrapping.
  for (std::size_t i = 0; i < found->size() && i < 50; ++i) {
    const auto& m = (*found)[i];
    out << "  " << m.id << " | " << cut_text(m.name, 40) << " | local: " << cut_text(m.local_path.value_or("-"), 50)
        << "\n";
  }
  if (found->size() > 50) out << "  … 另有 " << found->size() - 50 << " 条未显示\n";
  return {};
}

}  // namespace

Status<std::string> wait_for_downloads(DownloadManagerState& downloads, const std::vector<std::string>& ids,
                                       bool verbose, std::ostream& out, std::chrono::milliseconds interval) {
  // Looks at once, then after each interval; a transfer thread that returns
  // wakes the wait early, so the end is reported as soon as it happens.
  while (true) {
    // Read before the poll so that a transfer ending during the poll already differs from this
    // value and the wait can return early. Read afterwards, that ending would go unnoticed until
    // the interval had passed.
    const auto ended = downloads.threads_ended();
    // Reset on each pass and judged only when nothing is running, so one failed task does not cut
    // the others short. If the first and third of three tasks fail, the error names the third.
    std::optional<std::string> failed;
    if (poll_downloads(downloads, ids, verbose, failed, out)) {
      downloads.wait_thread_end(ended, interval);
      continue;
    }
    if (failed) return Err{"下载失败或已取消，请检查任务 " + *failed};
    out << "下载已完成。\n";
    return {};
  }
}

// Also filled by position, so the order must match the fields of ModelRow. The list command uses
// this row both for matching the query and for the table.
ModelRow model_row(const ModelMetadata& m) {
  return ModelRow{m.id, m.name, m.description, m.hf_repo, m.local_path, m.file_valid, m.file_validation_error};
}

Status<std::string> run_model_command(const ModelCommand& command, CliContext& context, std::ostream& out) {
  return std::visit(Overload{
                        [&](const ModelList& c) { return list_models(c, context, out); },
                        [&](const ModelDownload& c) { return download(c, context, out); },
                        [&](const ModelLoad& c) { return load(c, context, out); },
                        [&](const ModelUnload&) { return unload(context, out); },
                        [&](const ModelRemove& c) { return remove(c, context, out); },
                        [&](const ModelInfo& c) { return info(c, context, out); },
                        [&](const ModelSearch& c) { return search(c, out); },
                    },
                    command);
}

}  // namespace norvix::cli
