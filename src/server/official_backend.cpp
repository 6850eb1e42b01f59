#include "server/official_backend.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json_bounded.h"
#include "base/text.h"
#include "base/utf8.h"
#include "inference/ipc_settings.h"
#include "inference/mlx_bootstrap.h"
#include "inference/python_interpreter.h"
#include "inference/worker_exchanges.h"
#include "platform/process.h"
#include "server/error_response.h"
#include "server/http/async_semaphore.h"
#include "server/http/blocking_pool.h"
#include "server/loopback_http.h"

namespace norvix {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kHealthLimit{2000};
constexpr std::chrono::milliseconds kReadinessPause{500};
constexpr std::size_t kMaxReplyBytes = 64u * 1024u * 1024u;
constexpr std::size_t kStderrTailInError = 2000;

// The texts and settings that differ between the two servers.
struct ServerKind {
  bool vision;
  const char* module;
  int readiness_checks;
  const char* health_failed;        // no answer
  const char* unhealthy;            // bad status, followed by it
  const char* readiness_timeout;
  const char* spawn_failed;         // followed by the interpreter
  const char* exited;               // the child ended while starting
  const char* chat_failed;          // followed by status and body
  const char* not_ready;            // stream: followed by the start error
  const char* stream_failed;        // stream request
  const char* read_failed;          // stream read
};

constexpr ServerKind kTextServer{false,
                                 "mlx_lm.server",
                                 60,
                                 "health request failed",
                                 "official backend unhealthy: ",
                                 "official backend readiness timeout",
                                 "spawn mlx_lm.server failed via ",
                                 "mlx_lm.server exited during start-up",
                                 "official backend chat failed ",
                                 "official backend not ready: ",
                                 "official stream request failed",
                                 "official stream read failed: "};
constexpr ServerKind kVisionServer{true,
                                   "mlx_vlm.server",
                                   90,
                                   "VLM health request failed",
                                   "official VLM backend unhealthy: ",
                                   "official VLM backend readiness timeout",
                                   "missing_mlx_vlm|spawn mlx_vlm.server failed via ",
                                   "missing_mlx_vlm|mlx_vlm.server exited during start-up",
                                   "mlx_vlm_runtime|official VLM backend chat failed ",
                                   "missing_mlx_vlm|official VLM backend not ready: ",
                                   "mlx_vlm_runtime|official VLM stream request failed",
                                   "mlx_vlm_runtime|official VLM stream read failed: "};

constexpr const char* kNoModelPath =
    "official backend needs a model path: load a local model first (a model id alone is not sent upstream)";

// The last part of a child's standard error, cut at a character boundary.
std::string stderr_tail(std::string text) {
  text = std::string(trim(text));
  if (text.size() <= kStderrTailInError) return text;
  std::size_t from = text.size() - kStderrTailInError;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return "…" + text.substr(from);
}

// A free port on 127.0.0.1: `wanted` when nothing listens there (0: any).
Result<std::uint16_t, std::string> reserve_port(std::uint16_t wanted) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err{std::string("socket: ") + std::strerror(errno)};
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(wanted);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    if (wanted != 0 && err == EADDRINUSE) {
      return Err{"port " + std::to_string(wanted) +
                 " on 127.0.0.1 is already in use by another program; free it or change the port setting"};
    }
    return Err{std::string("bind: ") + std::strerror(err)};
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

// The pictures' check reads every picture whole (megabytes of base64 to
// decode and walk), so it runs on the blocking pool.
asio::awaitable<std::optional<std::string>> checked_pictures(const std::vector<IpcChatMessage>& messages) {
  co_return co_await run_long([&messages] { return refused_picture(messages); });
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// One server endpoint: the child this backend started (if any), its port,
// and the start lock that makes concurrent requests share one start.
class OfficialServer {
 public:
  OfficialServer(const ServerKind& kind, OfficialEndpoint endpoint, OfficialServerLauncher launcher)
      : kind_(kind), endpoint_(std::move(endpoint)), launcher_(std::move(launcher)),
        start_lock_(AsyncSemaphore::create(1)) {}
  ~OfficialServer() { stop(); }

  const ServerKind& kind() const { return kind_; }

  // The port of a live child we started; nullopt when there is none.
  std::optional<std::uint16_t> live_port() {
    std::lock_guard lock(mu_);
    if (!child_ || child_->reaped() || child_->wait_for(std::chrono::milliseconds(0))) return std::nullopt;
    return port_;
  }

  std::optional<pid_t> pid() const {
    std::lock_guard lock(mu_);
    if (!child_) return std::nullopt;
    return child_->pid();
  }

  std::optional<std::uint16_t> port() const {
    std::lock_guard lock(mu_);
    if (!child_) return std::nullopt;
    return port_;
  }

  asio::awaitable<Status<std::string>> check_health() {
    const auto port = live_port();
    if (!port) co_return Err{std::string(kind_.health_failed)};
    auto exchange = co_await LoopbackExchange::start(*port, "GET", "/v1/models", std::nullopt,
                                                     {kHealthLimit, kHealthLimit, kHealthLimit});
    if (!exchange) co_return Err{std::string(kind_.health_failed) + ": " + exchange.error()};
    if ((*exchange)->status() < 200 || (*exchange)->status() > 299) {
      co_return Err{std::string(kind_.unhealthy) + (*exchange)->status_line()};
    }
    co_return Status<std::string>{};
  }

  asio::awaitable<Status<std::string>> ensure_started() {
    if (co_await check_health()) co_return Status<std::string>{};
    auto held = co_await start_lock_->acquire(1);
    if (!held) throw boost::system::system_error(asio::error::operation_aborted);
    // Another request may have finished a start while this one waited, or
    // its start may still be in progress: wait for that child first.
    if (co_await check_health()) co_return Status<std::string>{};
    if (live_port()) {
      if (auto ready = co_await wait_ready(); ready) co_return ready;
    }
    co_await run_long([this] { stop(); });
    // Once the program stops no server starts or is replaced.
    if (worker_exchanges_stopped()) co_return Err{std::string(kExchangesStopped)};
    auto port = reserve_port(endpoint_.port_set ? endpoint_.port : 0);
    if (!port) co_return Err{std::string(kind_.vision ? "missing_mlx_vlm|" : "") + port.error()};
    const auto launch = launcher_(kind_.module, *port);
    SpawnOptions options;
    options.program = launch.program;
    options.args = launch.args;
    options.environment = launch.environment;
    options.stdin_mode = StdioMode::Null;
    options.stdout_mode = StdioMode::Null;
    options.stderr_mode = StdioMode::Pipe;
    auto child = ChildProcess::spawn(options);
    if (!child) co_return Err{std::string(kind_.spawn_failed) + launch.program + ": " + child.error()};
    {
      std::lock_guard lock(mu_);
      child_ = std::move(*child);
      port_ = *port;
    }
    co_return co_await wait_ready();
  }

  // SIGTERM, grace, SIGKILL, reaped; blocks up to the grace.
  void stop() {
    std::unique_ptr<ChildProcess> child;
    {
      std::lock_guard lock(mu_);
      child = std::move(child_);
    }
    if (child && !child->reaped()) child->terminate();
  }

 private:
  asio::awaitable<Status<std::string>> wait_ready() {
    std::string last;
    for (int i = 0; i < kind_.readiness_checks; ++i) {
      if (i > 0) co_await pause(kReadinessPause);
      if (!live_port()) co_return Err{exit_text()};
      auto health = co_await check_health();
      if (health) co_return health;
      last = health.error();
    }
    co_return Err{last.empty() ? std::string(kind_.readiness_timeout) : last};
  }

  std::string exit_text() {
    std::string tail;
    {
      std::lock_guard lock(mu_);
      if (child_) tail = child_->stderr_text(std::chrono::milliseconds(1000));
    }
    tail = stderr_tail(std::move(tail));
    return std::string(kind_.exited) + (tail.empty() ? std::string() : ": " + tail);
  }

  const ServerKind& kind_;
  const OfficialEndpoint endpoint_;
  const OfficialServerLauncher launcher_;
  const std::shared_ptr<AsyncSemaphore> start_lock_;
  mutable std::mutex mu_;
  std::unique_ptr<ChildProcess> child_;
  std::uint16_t port_ = 0;
};

namespace {

// The exchange behind one streamed chat, run by its own coroutine so that a
// consumer's cancelled wait (a keep-alive tick) never cuts a server start or
// a read in half: items reach the consumer through a channel.
class StreamProducer : public std::enable_shared_from_this<StreamProducer> {
 public:
  using Channel = asio::experimental::channel<void(boost::system::error_code, TextDelta)>;

  StreamProducer(asio::any_io_executor ex, std::shared_ptr<OfficialServer> server, BackendChatRequest request)
      : channel(ex, 16), server_(std::move(server)), request_(std::move(request)),
        decoder_(server_->kind().vision, request_.stream_usage) {}

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    const auto& kind = server_->kind();
    if (auto error = co_await open()) {
      outgoing_ = TextDelta{true, std::move(*error)};
      co_return co_await flush_and_end();
    }
    for (;;) {
      auto piece = co_await exchange_->read_some();
      if (!piece) {
        outgoing_ = TextDelta{true, std::string(kind.read_failed) + piece.error()};
        co_return co_await flush_and_end();
      }
      if (!*piece) break;
      for (auto& delta : decoder_.feed(utf8_lossy(**piece))) {
        outgoing_ = TextDelta{false, std::move(delta)};
        co_await flush();
      }
      if (decoder_.done()) break;
    }
    // The end of the body ends the stream, "[DONE]" or not, unless the server
    // died: its closed socket looks like the end of a body.
    if (!decoder_.done()) {
      const bool survived = co_await server_survives();
      if (!survived) {
        outgoing_ = TextDelta{true, std::string(kind.read_failed) + kind.module + " exited"};
        co_return co_await flush_and_end();
      }
    }
    co_await end();
  }

  Channel channel;

 private:
  // Hands `outgoing_` to the consumer, waiting while the buffer is full. The
  // item travels in a member, not through a coroutine argument or a
  // temporary of the co_await expression, which this compiler does not keep
  // safely across the suspension.
  // The end travels as the code eof: closing the channel would drop items
  // still in its buffer.
  asio::awaitable<void> flush(boost::system::error_code code = {}) {
    while (!channel.try_send(code, outgoing_)) {
      if (!channel.is_open()) throw boost::system::system_error(asio::error::operation_aborted);
      co_await pause(std::chrono::milliseconds(5));
    }
  }

  asio::awaitable<void> end() {
    outgoing_ = TextDelta{};
    co_await flush(asio::error::eof);
  }

  asio::awaitable<void> flush_and_end() {
    co_await flush();
    co_await end();
  }

  // Whether the server is still alive a moment after its body ended.
  asio::awaitable<bool> server_survives() {
    for (int i = 0; i < 10; ++i) {
      if (!server_->live_port()) co_return false;
      co_await pause(std::chrono::milliseconds(50));
    }
    co_return server_->live_port().has_value();
  }

  // Starts the server and the request; the error text when either fails.
  asio::awaitable<std::optional<std::string>> open() {
    const auto& kind = server_->kind();
    if (!request_.model_path) co_return std::string(kNoModelPath);
    if (kind.vision) {
      if (auto bad = co_await checked_pictures(request_.messages)) co_return "mlx_vlm_runtime|" + *bad;
    }
    auto started = co_await server_->ensure_started();
    if (!started) co_return std::string(kind.not_ready) + started.error();
    const auto port = server_->live_port();
    if (!port) co_return std::string(kind.not_ready) + kind.health_failed;
    auto exchange = co_await LoopbackExchange::start(
        *port, "POST", "/v1/chat/completions", official_chat_body(request_, kind.vision, true).dump(),
        {ipc_connect_timeout(), ipc_read_timeout(), ipc_read_timeout()});
    if (!exchange) co_return std::string(kind.stream_failed) + ": " + exchange.error();
    if ((*exchange)->status() < 200 || (*exchange)->status() > 299) {
      auto text = co_await (*exchange)->read_all(kMaxReplyBytes);
      co_return std::string(kind.stream_failed) + " " + (*exchange)->status_line() + ": " +
          without_picture_data(text ? utf8_lossy(*text) : std::string(), request_.messages);
    }
    exchange_ = std::move(*exchange);
    co_return std::nullopt;
  }

  std::shared_ptr<OfficialServer> server_;
  BackendChatRequest request_;
  OfficialStreamDecoder decoder_;
  std::unique_ptr<LoopbackExchange> exchange_;
  TextDelta outgoing_;
};

// The consumer's side: starts the producer on the first next(); dropping the
// stream cancels the producer, which ends its exchange.
class OfficialDeltaStream final : public TextDeltaStream {
 public:
  OfficialDeltaStream(std::shared_ptr<OfficialServer> server, BackendChatRequest request)
      : server_(std::move(server)), request_(std::move(request)) {}
  ~OfficialDeltaStream() override {
    if (producer_ && !*ended_) {
      stop_->emit(asio::cancellation_type::terminal);
      producer_->channel.close();
    }
  }

  asio::awaitable<std::optional<TextDelta>> next() override {
    if (finished_) co_return std::nullopt;
    if (!producer_) {
      auto ex = co_await asio::this_coro::executor;
      producer_ = std::make_shared<StreamProducer>(ex, std::move(server_), std::move(request_));
      stop_ = std::make_shared<asio::cancellation_signal>();
      // Once the producer has ended, nothing is left to cancel.
      asio::co_spawn(ex, producer_->run(),
                     asio::bind_cancellation_slot(stop_->slot(), [stop = stop_, ended = ended_](std::exception_ptr) {
                       *ended = true;
                       stop->slot().clear();
                     }));
    }
    boost::system::error_code ended;  // eof at the end, or the channel closed
    TextDelta item = co_await producer_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ended));
    if (ended) {
      finished_ = true;
      co_return std::nullopt;
    }
    if (item.is_error) finished_ = true;
    co_return std::optional<TextDelta>(std::move(item));
  }

 private:
  std::shared_ptr<OfficialServer> server_;
  BackendChatRequest request_;
  std::shared_ptr<StreamProducer> producer_;
  std::shared_ptr<asio::cancellation_signal> stop_;
  std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);  // touched on the stream's executor only
  bool finished_ = false;
};

}  // namespace

OfficialServerLaunch python_module_launch(std::string_view module, std::uint16_t port) {
  OfficialServerLaunch launch;
  launch.program = python_interpreter_path();
  launch.args = {"-m", std::string(module), "--host", "127.0.0.1", "--port", std::to_string(port)};
  launch.environment = python_child_environment();
  std::erase_if(launch.environment, [](const std::string& e) { return e.rfind("HF_HUB_OFFLINE=", 0) == 0; });
  launch.environment.emplace_back("HF_HUB_OFFLINE=1");
  return launch;
}

OfficialMlxBackend::OfficialMlxBackend(OfficialEndpoint text, OfficialEndpoint vision, OfficialServerLauncher launcher)
    : text_(std::make_shared<OfficialServer>(kTextServer, std::move(text), launcher)),
      vision_(std::make_shared<OfficialServer>(kVisionServer, std::move(vision), launcher)) {
  // A reinstall of the Python environment stops the servers first; the list
  // of stoppers lives for the process, so it holds only weak references.
  register_venv_child_stopper([text = std::weak_ptr(text_), vision = std::weak_ptr(vision_)] {
    if (auto s = text.lock()) s->stop();
    if (auto s = vision.lock()) s->stop();
  });
}

OfficialMlxBackend::~OfficialMlxBackend() { stop_servers(); }

void OfficialMlxBackend::stop_servers() {
  text_->stop();
  vision_->stop();
}

std::optional<pid_t> OfficialMlxBackend::server_pid(bool vision) const { return (vision ? vision_ : text_)->pid(); }
std::optional<std::uint16_t> OfficialMlxBackend::server_port(bool vision) const {
  return (vision ? vision_ : text_)->port();
}

asio::awaitable<Status<std::string>> OfficialMlxBackend::check_server_health(bool vision) {
  co_return co_await (vision ? vision_ : text_)->check_health();
}

asio::awaitable<Status<std::string>> OfficialMlxBackend::ensure_server_started(bool vision) {
  co_return co_await (vision ? vision_ : text_)->ensure_started();
}

asio::awaitable<Status<std::string>> OfficialMlxBackend::ensure_ready() { co_return co_await text_->ensure_started(); }

namespace {

// One whole exchange with a started server: the reply parsed ({} when it is
// not JSON), or the transport's error, or `failed` + status + reply on a bad
// status. An error reply never carries the request's pictures back.
asio::awaitable<Result<json, std::string>> post_upstream(OfficialServer& server, const char* target, const json& body,
                                                        const std::string& failed,
                                                        const std::vector<IpcChatMessage>& messages) {
  if (auto started = co_await server.ensure_started(); !started) co_return Err{started.error()};
  const auto port = server.live_port();
  if (!port) co_return Err{std::string(server.kind().health_failed)};
  auto exchange = co_await LoopbackExchange::start(*port, "POST", target, body.dump(),
                                                   {ipc_connect_timeout(), ipc_read_timeout(), ipc_read_timeout()});
  if (!exchange) co_return Err{exchange.error()};
  auto text = co_await (*exchange)->read_all(kMaxReplyBytes);
  json reply = json::object();
  if (text) {
    if (auto parsed = try_parse_json_bounded(*text)) reply = std::move(*parsed);
  }
  if ((*exchange)->status() < 200 || (*exchange)->status() > 299) {
    co_return Err{failed + (*exchange)->status_line() + ": " + without_picture_data(dump_compact(reply), messages)};
  }
  co_return reply;
}

BackendChatReply reply_from(const json& answer, std::string text) {
  BackendChatReply out;
  out.finish_reason = finish_reason_of(answer);
  out.prompt_tokens = usage_prompt_tokens(answer);
  out.completion_tokens = usage_completion_tokens(answer, text);
  out.text = std::move(text);
  return out;
}

}  // namespace

asio::awaitable<Result<BackendChatReply, std::string>> OfficialMlxBackend::chat(BackendChatRequest request) {
  auto server = request.vision ? vision_ : text_;
  if (!request.model_path) co_return Err{std::string(kNoModelPath)};
  if (request.vision) {
    if (auto bad = co_await checked_pictures(request.messages)) co_return Err{"mlx_vlm_runtime|" + *bad};
  }
  auto answer = co_await post_upstream(*server, "/v1/chat/completions",
                                       official_chat_body(request, server->kind().vision, false),
                                       server->kind().chat_failed, request.messages);
  if (!answer) co_return Err{std::move(answer).error()};
  co_return reply_from(*answer, official_reply_text(*answer));
}

asio::awaitable<Result<BackendChatReply, std::string>> OfficialMlxBackend::complete(const BackendChatRequest& request,
                                                                                    const std::string& prompt) {
  if (!request.model_path) co_return Err{std::string(kNoModelPath)};
  auto answer = co_await post_upstream(*text_, "/v1/completions", official_completion_body(request, prompt),
                                       "official backend completions failed ", request.messages);
  if (!answer) co_return Err{std::move(answer).error()};
  std::string text;
  if (const auto choices = answer->find("choices");
      choices != answer->end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
    const auto t = (*choices)[0].find("text");
    if (t != (*choices)[0].end() && t->is_string()) text = t->get<std::string>();
  }
  co_return reply_from(*answer, std::move(text));
}

std::unique_ptr<TextDeltaStream> OfficialMlxBackend::chat_stream(BackendChatRequest request) {
  auto server = request.vision ? vision_ : text_;
  BackendChatRequest kept;
  kept.options = std::move(request.options);
  kept.messages = std::move(request.messages);
  kept.model_path = std::move(request.model_path);
  kept.max_tokens = request.max_tokens;
  kept.stream_usage = std::move(request.stream_usage);
  kept.vision = request.vision;
  if (request.vision) kept.raw_messages = std::move(request.raw_messages);
  return std::make_unique<OfficialDeltaStream>(std::move(server), std::move(kept));
}

}  // namespace norvix
