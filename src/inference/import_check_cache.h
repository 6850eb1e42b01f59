// A memory of passed "import mlx_lm" checks, so that a ready environment costs
// no interpreter start on every command.
//
// A passed check is kept in a small file of the runtime folder, under the
// interpreter's path, with a fingerprint of what would change its answer: the
// interpreter file itself, the entries of the environment's package folders
// and every folder inside its mlx and mlx_lm packages (names, sizes and
// modification times; installing, removing or upgrading a package, and adding,
// deleting or replacing a file of one, changes them). The check is run again
// when the fingerprint differs, when no package folder can be found for the
// interpreter, and always after a failed check (failures are never kept).
// Blocking; safe from any thread; the desktop and the command line share the
// file (written whole, then renamed).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"

namespace norvix {

// The fingerprint of the interpreter's environment; nullopt when its package
// folders cannot be found (then nothing is remembered).
std::optional<std::string> python_environment_fingerprint(const std::string& python);

// probe_imports_mlx_lm, answered from `memory_file` when a passed check with the
// same fingerprint is remembered there; a new pass is remembered.
bool imports_mlx_lm_remembered(const std::string& python, const std::filesystem::path& memory_file, Millis deadline);

}  // namespace norvix
