/*
 * Finds the window module's file from the executable's own path, loads it and hands control to the
 * function it exports, whose result becomes the exit status. Each step that fails logs its reason
 * and answers 101.
 */
#include "app/window_module.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "app/entry.h"
#include "base/log.h"
#include "platform/module.h"
#include "platform/paths.h"

namespace norvix {

int run_window_module(int argc, char** argv) {
  const auto exe = platform::executable_path();
  if (!exe) {
    log::error("vesm", "桌面窗口无法启动: the program's own path cannot be read from /proc/self/exe");
    return 101;
  }
  const std::filesystem::path module = platform::module_path_for(*exe, NORVIX_WINDOW_MODULE);
  std::error_code ec;
  // With the error_code overload a failed check does not throw; it counts as a missing file.
  if (!std::filesystem::is_regular_file(module, ec)) {
    log::error("vesm", "桌面窗口无法启动: the window module " + module.string() +
                           " is missing; build or install it beside the program");
    return 101;
  }
  auto entry = platform::load_module_function(module, kWindowModuleEntry);
  if (!entry) {
    log::error("vesm", "桌面窗口无法启动: the window module " + module.string() + " cannot be loaded: " + entry.error());
    return 101;
  }
  // The cast is unchecked, so the exported function must keep exactly the GuiFrontEnd signature.
  const auto run_gui = reinterpret_cast<GuiFrontEnd>(*entry);
  return run_gui(argc, argv);
}

}  // namespace norvix
