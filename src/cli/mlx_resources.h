// Where the command line finds the MLX worker scripts: VESMAR_MLX_SCRIPT when
// it names an existing file, else the application resources of the platform
// layer, searched by the inference layer's resolve_mlx_chat_script (the same
// rule the desktop program uses).
// Reads the environment and the file system; safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace norvix::cli {

struct MlxResources {
  std::filesystem::path chat_script;
  std::filesystem::path resource_dir;
};

// The resource directory of a script given directly: R when the script is
// R/resources/python/mlx_ipc_chat.py, else the script's folder ("." when none).
std::filesystem::path resource_dir_of_script(const std::filesystem::path& script);

// Fails with the text the start-up warning carries.
Result<MlxResources, std::string> locate_mlx_resources();

}  // namespace norvix::cli
