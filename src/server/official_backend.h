// The official backend: chat requests forwarded to the OpenAI-compatible
// servers that ship with the MLX packages (`mlx_lm.server` for text,
// `mlx_vlm.server` for requests with images), run as our own children.
//
// Each server is started on first use from the program's interpreter on a
// free loopback port (a port setting is used only when nothing listens
// there), in its own process group, with the parent-death signal, its
// standard error drained, and the Hub offline. Only a server we started and
// that is still alive counts as healthy; a start in progress is shared by
// every request that finds the server down. The children are stopped
// (SIGTERM, grace, SIGKILL, reaped) when the backend is dropped or the Python
// environment is about to be reinstalled.
//
// Any connection task may call the backend concurrently; a child's slot sits
// behind a mutex that is never held across a wait.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/inference_backend.h"
#include "server/official_upstream.h"
#include "server/server_state.h"

namespace norvix {

// How one server child starts: program, arguments and environment.
struct OfficialServerLaunch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> environment;
};
// Builds the launch of `module` ("mlx_lm.server" or "mlx_vlm.server") on `port`.
using OfficialServerLauncher = std::function<OfficialServerLaunch(std::string_view module, std::uint16_t port)>;

// `<python> -m <module> --host 127.0.0.1 --port <port>` with the worker
// environment and HF_HUB_OFFLINE=1.
OfficialServerLaunch python_module_launch(std::string_view module, std::uint16_t port);

class OfficialServer;

class OfficialMlxBackend final : public InferenceBackend {
 public:
  OfficialMlxBackend(OfficialEndpoint text, OfficialEndpoint vision,
                     OfficialServerLauncher launcher = python_module_launch);
  ~OfficialMlxBackend() override;

  boost::asio::awaitable<Result<BackendChatReply, std::string>> chat(BackendChatRequest request) override;
  std::unique_ptr<TextDeltaStream> chat_stream(BackendChatRequest request) override;
  boost::asio::awaitable<Status<std::string>> ensure_ready() override;
  std::string_view name() const override { return "official"; }

  // A text completion of `prompt` on the text server's /v1/completions.
  boost::asio::awaitable<Result<BackendChatReply, std::string>> complete(const BackendChatRequest& request,
                                                                         const std::string& prompt);

  boost::asio::awaitable<Status<std::string>> check_server_health(bool vision);
  boost::asio::awaitable<Status<std::string>> ensure_server_started(bool vision);
  // The running child's process id and port, if any.
  std::optional<pid_t> server_pid(bool vision) const;
  std::optional<std::uint16_t> server_port(bool vision) const;
  // Stops both children and waits for them.
  void stop_servers();

 private:
  std::shared_ptr<OfficialServer> text_;
  std::shared_ptr<OfficialServer> vision_;
};

}  // namespace norvix
