// The download commands: planning a task, then starting, pausing, resuming,
// cancelling, listing and cleaning up tasks.

#include "commands/adapter_support.h"
#include "downloads/control.h"
#include "planning/download_planning.h"
#include "endpoints/hub_endpoints.h"
#include "storage/models_library.h"

namespace norvix::commands {

namespace {

// The handlers that work on tasks fetch the manager through here on each call and keep no
// reference between calls, so they share one lookup and one key for it.
DownloadManagerState& downloads(const CommandContext& ctx) {
  return registered(ctx.states.downloads, ctx.spec, "state");
}

nlohmann::ordered_json task_list(const std::vector<DownloadTask>& tasks) {
  return json_list(tasks, [](const DownloadTask& task) { return to_json(task); });
}

Reply create_download_task_command(const CommandContext& ctx) {
  // Endpoints are settled before anything is planned: when they cannot be read, the command ends
  // here and no task is created.
  auto endpoints = current_hub_endpoints();
  if (!endpoints) return fail(ctx.spec, endpoints.error());
  const TakenArgs& a = ctx.args;
  // The request is filled by position, so this order must follow the members of DownloadRequest.
  // The six values after modelId come from the same optional accessor, and swapping two of them
  // would still compile.
  const DownloadRequest request{a.text("modelId"),         a.opt_text("modelName"),    a.opt_text("url"),
                                a.opt_text("hfRepo"),      a.opt_text("artifactFilename"),
                                a.opt_text("quantization"), a.opt_text("preferredMirror")};
  return reply_with(ctx.spec, create_download_task(downloads(ctx), *endpoints, models_library_root(), request));
}

Reply start_download_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, start_download(downloads(ctx), ctx.args.text("taskId")));
}

// Pausing and cancelling answer a bare success without looking at a result, whereas start and
// resume pass theirs to reply_with, which can turn it into a failure reply.
Reply pause_download_command(const CommandContext& ctx) {
  pause_download(downloads(ctx), ctx.args.text("taskId"));
  return succeed();
}

Reply resume_download_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, resume_download(downloads(ctx), ctx.args.text("taskId")));
}

Reply cancel_download_command(const CommandContext& ctx) {
  cancel_download(downloads(ctx), ctx.args.text("taskId"));
  return succeed();
}

Reply get_download_tasks_command(const CommandContext& ctx) { return succeed(task_list(get_download_tasks(downloads(ctx)))); }

Reply get_download_task_command(const CommandContext& ctx) {
  // An unknown task is an ordinary answer here, JSON null rather than an error. The null is
  // wrapped in ordered_json so that both branches of the conditional have one type.
  const auto task = get_download_task(downloads(ctx), ctx.args.text("taskId"));
  return succeed(task ? to_json(*task) : nlohmann::ordered_json(nullptr));
}

Reply get_download_progress_command(const CommandContext& ctx) {
  // Follows the rule of get_download_task: no progress for the id answers null, so a caller that
  // polls needs no error path for it.
  const auto progress = get_download_progress(downloads(ctx), ctx.args.text("taskId"));
  return succeed(progress ? to_json(*progress) : nlohmann::ordered_json(nullptr));
}

Reply get_download_queue_command(const CommandContext& ctx) { return succeed(task_list(get_download_queue(downloads(ctx)))); }

Reply cleanup_completed_downloads_command(const CommandContext& ctx) {
  return succeed(cleanup_completed_downloads(downloads(ctx)));
}

// A handler is reachable only through its row here. The table has static storage, so the span
// handed out below stays valid for the whole run.
constexpr CommandBinding kBindings[] = {
    {"create_download_task", &create_download_task_command},
    {"start_download", &start_download_command},
    {"pause_download", &pause_download_command},
    {"resume_download", &resume_download_command},
    {"cancel_download", &cancel_download_command},
    {"get_download_tasks", &get_download_tasks_command},
    {"get_download_task", &get_download_task_command},
    {"get_download_progress", &get_download_progress_command},
    {"get_download_queue", &get_download_queue_command},
    {"cleanup_completed_downloads", &cleanup_completed_downloads_command},
};

}  // namespace

std::span<const CommandBinding> download_commands() { return kBindings; }

}  // namespace norvix::commands
