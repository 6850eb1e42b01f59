// The `model` group of the command line: list, download (with its wait),
// load, unload, remove, info and search on this process's engine, its
// download tasks and the shared models library. Runs on the command-line thread.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/command.h"
#include "cli/context.h"
#include "cli/model_views.h"
#include "engine/model_metadata.h"

namespace norvix::cli {

Status<std::string> run_model_command(const ModelCommand& command, CliContext& context, std::ostream& out);

ModelRow model_row(const ModelMetadata& m);

// The wait of `model download`: every interval, one pass over the tasks, until
// none is still transferring. A task that failed, was cancelled, whose report
// is gone, or that left the transfers without completing (membership is read
// before status) ends it with "下载失败或已取消，请检查任务 {id}"; otherwise it
// prints "下载已完成。".
Status<std::string> wait_for_downloads(DownloadManagerState& downloads, const std::vector<std::string>& ids,
                                       bool verbose, std::ostream& out,
                                       std::chrono::milliseconds interval = std::chrono::milliseconds(800));

}  // namespace norvix::cli
