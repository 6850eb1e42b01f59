/*
 * Opens a shared object with dlopen and looks up one function in it, turning a failure of either
 * step into error text.
 */
#include "platform/module.h"

#include <dlfcn.h>

namespace norvix::platform {

std::filesystem::path module_path_for(const std::filesystem::path& exe, const std::string& name) {
  return exe.parent_path() / name;
}

Result<void*, std::string> load_module_function(const std::filesystem::path& module, const char* symbol) {
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Err(std::string(why != nullptr ? why : "cannot be loaded"));
  }
  // Clears any earlier loader error, so a text read after dlsym belongs to this lookup.
  dlerror();
  void* function = dlsym(handle, symbol);
  if (function == nullptr) {
    const char* why = dlerror();
    return Err(std::string(why != nullptr ? why : std::string("no function ") + symbol));
  }
  return function;
}

}  // namespace norvix::platform
