// What the desktop shell hands the command layer: one call, its answer and
// its per-call channel; the application handle; the shared states.
//
// The shell builds a CommandCall per page call and gives it to the
// Dispatcher after the permission check. `answer` runs exactly once, from any
// thread; channel messages sent before the answer reach the page before it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "inference/mlx_runtime.h"  // WindowEventEmitter

namespace norvix {
class AppStore;
class AuthManager;
class DownloadManagerState;
class LocalServerState;
class PreheatState;
class RemoteAccessState;
class UsageAnalyticsState;
struct ModelCommandContext;
}  // namespace norvix

namespace norvix::commands {

class BatchStatsState;

// Sends one message on a call's channel, in order. Messages, like answers,
// keep the member order they were built with.
using ChannelSender = std::function<void(nlohmann::ordered_json message)>;

struct CommandCall {
  std::string name;
  // The argument object; a call whose body is raw bytes carries those instead.
  std::variant<nlohmann::json, std::vector<std::uint8_t>> body = nlohmann::json::object();
  // ok: resolves the page's pending call with `value`; otherwise rejects it.
  std::function<void(bool ok, nlohmann::ordered_json value)> answer;
  // Turns the call's `channel` member into a sender; empty when the bridge
  // has no channels (the command then fails taking that argument).
  std::function<std::optional<ChannelSender>(const nlohmann::json& reference)> open_channel;
};

// Runs a job on some thread (the sync lane, the async pool).
using Post = std::function<void(std::function<void()> job)>;

// The running application as commands see it.
struct AppHandle {
  // Application-wide events to every window.
  WindowEventEmitter emit;
  // Shows the native folder chooser (on the window's own thread) and reports
  // the chosen folder, or nullopt when the user cancels. `done` may run on
  // any thread. Empty when the process has no window.
  std::function<void(std::string title, std::function<void(std::optional<std::string>)> done)> pick_folder;
};

// The shared states commands receive by parameter name; created once by the
// GUI set-up (or a test) before the first call. A null member is a state not
// registered: commands taking it fail with the "state not managed" text.
struct AppStates {
  std::filesystem::path data_dir;
  std::shared_ptr<AppStore> store;                  // store, appStore
  std::shared_ptr<UsageAnalyticsState> usage;       // usageAnalytics, analytics, state (usage)
  std::shared_ptr<AuthManager> auth;                // state (API keys)
  std::shared_ptr<LocalServerState> local_server;   // openaiLocal, state (local server, backend)
  std::shared_ptr<ModelCommandContext> models;      // engineManager and the model commands' neighbours
  std::shared_ptr<DownloadManagerState> downloads;  // state (downloads)
  std::shared_ptr<PreheatState> preheat;            // preheatState
  std::shared_ptr<RemoteAccessState> remote;        // state (remote access)
  std::shared_ptr<BatchStatsState> batch_stats;     // batchStats, state (batch statistics)
};

}  // namespace norvix::commands
