// Run-time loading of a module (a shared object built beside the executable).
//
// The desktop window's toolkit libraries are only mapped when the window
// opens: its code lives in such a module, so the command line and the
// terminal UI never relocate them. Loading binds every symbol at once, so a
// module that does not fit the executable fails here, not halfway through.
// Safe from any thread; a loaded module stays loaded until the process ends.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace norvix::platform {

// Where the module file `name` lives for the given executable: beside it,
// both in the build tree and when installed.
std::filesystem::path module_path_for(const std::filesystem::path& exe, const std::string& name);

// Loads the module and answers the address of its exported function
// `symbol`; the error is the loader's own text.
Result<void*, std::string> load_module_function(const std::filesystem::path& module, const char* symbol);

}  // namespace norvix::platform
