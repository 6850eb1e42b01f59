// CliContext: what one command-line run works on, built once per process on
// the shared data directory (the same database, API keys and models library
// as the desktop program) and dropped when the command ends.
//
// Owned by run_cli_command on the main thread; handlers get it by reference.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "auth/auth_manager.h"
#include "cli/command.h"
#include "downloads/manager_state.h"
#include "engine/model_load.h"
#include "storage/app_store.h"

namespace norvix::cli {

struct CliContext {
  std::filesystem::path data_dir;
  std::shared_ptr<AppStore> store;
  // The API-key manager over the same store, its keys loaded at start.
  std::shared_ptr<AuthManager> auth;
  // This process's own engine manager (empty at start) with the neighbours
  // the model commands use; nothing is shared with a running desktop program.
  ModelCommandContext models;
  // This process's download tasks; shut down when the command ends, so no
  // transfer outlives it (partial files and manifests stay on disk).
  DownloadManagerState downloads;
  bool verbose = false;
};

// The model-command context of one command-line process: a fresh engine
// manager on the live host, the models library of the process-wide root.
ModelCommandContext make_cli_model_context();

// The data directory: --config names it directly; otherwise the platform's
// application data directory. Fails with "无法解析用户数据目录 (...)".
Result<std::filesystem::path, std::string> resolve_cli_data_dir(const std::optional<std::string>& config);

// Builds the context and runs the handler. Failures are logged as
// "CLI执行失败: {}" on standard error. Returns the exit status (0 or 1).
int run_cli_command(const Cli& cli, std::ostream& out);

}  // namespace norvix::cli
