// The desktop program's set-up: data directory, store, shared states, the
// restore tasks and background work, before the window's event loop starts.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "commands/bridge.h"

namespace norvix {

struct GuiSetupOptions {
  // The application data directory as the platform reports it, or its error.
  Result<std::filesystem::path, std::string> data_dir;
  // Where the window's events go (also used by start-up work).
  WindowEventEmitter emit;
};

// What set-up started; stop() ends the server, background tasks, workers and
// transfers (bounded), once.
class GuiServices {
 public:
  virtual ~GuiServices() = default;
  virtual std::shared_ptr<commands::AppStates> states() const = 0;
  virtual void stop() = 0;
};

// A failure is the message the entry routine logs before exiting 101
// ("打开应用数据库失败: …" and the like).
Result<std::unique_ptr<GuiServices>, std::string> setup_app(GuiSetupOptions options);

}  // namespace norvix
