/*
 * Runs the desktop window for the life of the process and turns the outcome into an exit status.
 * The window comes first because the services need its emit handle; the dispatcher then joins the
 * services' state to the window's lane and pool, and is installed before the event loop starts.
 * Failing to open the display or to set up the services gives 101, a normal close gives 0.
 */
#include "shell/gui.h"

#include <memory>
#include <string>
#include <utility>

#include "app/gui_setup.h"
#include "base/log.h"
#include "commands/dispatcher.h"
#include "platform/paths.h"
#include "shell/assets.h"
#include "shell/permissions.h"
#include "shell/window.h"

namespace norvix {

namespace {

// A missing directory is handed on as an error value, so setup_app receives it in its options and
// the launch is not ended here.
Result<std::filesystem::path, std::string> platform_data_dir() {
  if (auto dir = platform::resolve_app_data_dir()) return *dir;
  return Err(std::string("neither XDG_DATA_HOME nor a home directory is set"));
}

}  // namespace

int run_gui(int, char**) {
  if (!shell::DesktopWindow::init_toolkit()) {
    log::error("vesm", "桌面窗口无法启动: cannot open the display");
    return 101;
  }
  shell::WindowOptions options;
  options.web_data_dir = platform::app_data_dir() / "webview";
  options.web_cache_dir = platform::cache_root() / "webview";
  options.serve_asset = shell::serve_asset;
  options.check_permission = shell::check_permission;
  shell::DesktopWindow window(std::move(options));
  const commands::AppHandle app = window.app_handle();

  auto services = setup_app(GuiSetupOptions{platform_data_dir(), app.emit});
  if (!services) {
    log::error("vesm", "桌面应用启动失败: " + services.error());
    return 101;
  }
  auto dispatcher =
      std::make_shared<commands::Dispatcher>((*services)->states(), app, window.sync_lane(), window.pool());
  window.set_dispatch([dispatcher](commands::CommandCall call) { return dispatcher->dispatch(std::move(call)); });
  window.run();
  // Reached only once run() has returned, so the services keep working for as long as the event
  // loop does.
  log::info("vesm", "窗口已关闭，正在停止服务");
  (*services)->stop();
  return 0;
}

}  // namespace norvix

// The window module's entry, found by name when the program loads the module
// (app/window_module.h).
extern "C" __attribute__((visibility("default"))) int norvix_window_main(int argc, char** argv) {
  return norvix::run_gui(argc, argv);
}
