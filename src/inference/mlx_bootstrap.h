// Registration of the MLX runtime (worker script, runtime folder, package
// list) once per process, and the environment installs that follow it: in
// the calling thread for `vesm`, on the thread "norvix-mlx-venv" for the
// desktop, and a user-requested reinstall or deep repair on "norvix-venv-fix".
//
// Process-wide: the runtime record and the install flag of mlx_runtime.h.
// The flag is taken by compare-and-set and released by a guard on every path;
// an install thread owns copies of everything it uses. Any thread may call.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "inference/mlx_runtime.h"
#include "inference/venv_install.h"

namespace norvix {

// VESMAR_MLX_SCRIPT when it names an existing path (a missing one is logged
// once as a warning); else the first existing of
// <dir>/resources/python/mlx_ipc_chat.py and <dir>/python/mlx_ipc_chat.py;
// else the first of them.
std::filesystem::path resolve_mlx_chat_script(const std::filesystem::path& resource_dir);

// Copies requirements-ipc.txt (else requirements.txt) beside the script to
// <runtime dir>/requirements.txt.
Status<std::string> copy_requirements_to_user_data(const std::filesystem::path& chat_script,
                                                   const std::filesystem::path& runtime_dir);

// Registers the runtime and makes sure a usable interpreter exists. `blocking`
// installs in the calling thread (the command line); otherwise an install
// runs on its own thread. `app` (optional) receives the progress events.
Status<std::string> init_mlx_ipc_runtime(const std::filesystem::path& resource_dir,
                                         const std::filesystem::path& app_data_dir, bool blocking,
                                         std::optional<WindowEventEmitter> app,
                                         const VenvDeadlines& deadlines = {});

// A reinstall on its own thread; refused while another install runs here or
// in another process (the install lock).
Status<std::string> schedule_mlx_bootstrap_user_install(std::optional<WindowEventEmitter> app,
                                                        bool remove_existing_venv, bool ignore_pip_index_env,
                                                        bool deep_scan, const VenvDeadlines& deadlines = {});

// Long-lived Python children of ".venv" (the resident worker, and what later
// modules register here) are stopped before ".venv" is deleted.
void register_venv_child_stopper(std::function<void()> stop);
void stop_venv_children();

// The deep repair's report on this machine's Python setup, one fact a line.
std::string mlx_environment_diagnosis(const std::string& chat_script, std::chrono::milliseconds probe_deadline);

}  // namespace norvix
