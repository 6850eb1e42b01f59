// The MLX runtime page's commands: the environment install's progress, the
// runtime folder (its path, showing it in the file manager) and a user's
// reinstall or deep repair, which the install scheduler runs on its own
// thread. None of them waits for an install.
//
// Plain functions; safe from any thread. The reveal blocks on the
// file-manager tools (bounded by their deadlines).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "inference/mlx_runtime.h"

namespace norvix::commands {

// The install's current status: phase ("idle" before any install), detail,
// percent, finished, success.
nlohmann::ordered_json mlx_bootstrap_status();

// <application data directory>/mlx-ipc-runtime; not created. Fails with
// "无法解析应用数据目录: {reason}" when there is no data directory.
Result<std::filesystem::path, std::string> mlx_ipc_runtime_dir();

// Creates the runtime folder when missing, then shows it in the file manager.
Status<std::string> reveal_mlx_ipc_runtime_dir();

// Hands a reinstall to the scheduler: the first removes the environment
// when asked; the deep repair removes it, diagnoses the machine first and
// ignores the user's package-index settings. The scheduler's refusals pass
// through unchanged.
Status<std::string> retry_mlx_environment_install(std::optional<WindowEventEmitter> app, bool remove_existing_venv);
Status<std::string> retry_mlx_environment_deep_repair(std::optional<WindowEventEmitter> app);

}  // namespace norvix::commands
