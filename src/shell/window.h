// The desktop window: a GTK window holding one web view that shows the
// embedded front end from the norvix:// scheme and carries the page's calls.
//
// Page calls arrive through the script message handler "norvix" (with reply):
// each is checked by `check_permission` with the view's current URI, then the
// shell's own operations ("plugin:<module>|<op>") are answered here and
// application commands go to the dispatch function. Channel messages and
// events reach the page through constant page functions with JSON arguments.
//
// Threads: create, run and every GTK call happen on the main thread. The
// AppHandle, the sync lane and the pool may be used from any thread; answers,
// channel messages, events and folder choosers are moved to the main thread.
// The sync lane is one thread (sync commands in arrival order); the pool runs
// async commands. This header includes no GTK or WebKit header.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/bridge.h"
#include "shell/assets.h"
#include "shell/permissions.h"

namespace norvix::shell {

using AssetFunction = std::function<AssetResponse(std::string_view path)>;
using PermissionFunction = std::function<std::optional<std::string>(std::string_view key, const CallOrigin& origin)>;
// False when the name is not a command (the window then answers "Command {} not found").
using DispatchFunction = std::function<bool(commands::CommandCall call)>;

struct WindowOptions {
  std::filesystem::path web_data_dir;   // web storage (local storage, IndexedDB)
  std::filesystem::path web_cache_dir;  // web caches
  AssetFunction serve_asset;
  PermissionFunction check_permission;
  // The threads of the io pool (async commands, link opening).
  unsigned pool_threads = 4;
};

struct WindowCore;

class DesktopWindow {
 public:
  // Initialises GTK (main thread, once); false when no display can be opened.
  static bool init_toolkit();

  // Builds the window and its web view (not shown yet).
  explicit DesktopWindow(WindowOptions options);
  // Stops the sync lane and the pool (waiting for running jobs), delivers
  // what they answered, then destroys the window.
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // Events to the page, the folder chooser; usable from any thread, also
  // after the window closed (then nothing happens).
  commands::AppHandle app_handle() const;
  commands::Post sync_lane() const;
  commands::Post pool() const;

  // The application commands; set before run().
  void set_dispatch(DispatchFunction dispatch);

  // Shows the window, loads the start page and runs the event loop until the
  // window is closed or the process gets SIGTERM or SIGINT.
  void run();

 private:
  std::shared_ptr<WindowCore> core_;
};

}  // namespace norvix::shell
