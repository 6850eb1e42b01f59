#include "server/local_server_runner.h"

#include <condition_variable>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"

namespace norvix {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "tarvel::commands::openai_local_server";
constexpr int kServerThreads = 4;

class AsioRunningServer : public RunningServer {
 public:
  AsioRunningServer() : work_(asio::make_work_guard(ioc_)) {}

  ~AsioRunningServer() override {
    request_stop();
    // The server drains within its grace period; a caller that already waited
    // that long is not made to wait again. Then the loop is stopped.
    if (!waited_out_) (void)wait_for(std::chrono::seconds(kShutdownGraceSeconds + 2));
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context& ioc() { return ioc_; }

  void start(TcpListener listener, ServerHandles handles, ExtraRoutes extra, ShutdownSignal signal) {
    asio::co_spawn(ioc_, start_openai_server(std::move(listener), std::move(handles), std::move(signal), std::move(extra)),
                   [this](std::exception_ptr e, Status<std::string> served) {
                     std::string error;
                     if (e) {
                       error = "server task failed";
                     } else if (!served) {
                       error = served.error();
                     }
                     finish(std::move(error));
                   });
    for (int i = 0; i < kServerThreads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  void set_trigger(ShutdownTrigger trigger) { trigger_.emplace(std::move(trigger)); }

  void request_stop() override {
    {
      std::lock_guard lock(mu_);
      stop_requested_ = true;
    }
    if (trigger_) trigger_->fire();
  }

  bool wait_for(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu_);
    const bool done = cv_.wait_for(lock, limit, [&] { return done_; });
    if (!done) waited_out_ = true;
    return done;
  }

  std::optional<std::string> ended() const override {
    std::lock_guard lock(mu_);
    if (!done_ || stop_requested_) return std::nullopt;
    return error_;
  }

 private:
  void finish(std::string error) {
    if (!error.empty()) log::error(kLogTarget, "OpenAI 本地 API 服务异常退出: " + error);
    std::lock_guard lock(mu_);
    done_ = true;
    error_ = std::move(error);
    cv_.notify_all();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::optional<ShutdownTrigger> trigger_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool stop_requested_ = false;
  bool waited_out_ = false;  // a wait for the end already ran out
  std::string error_;
};

}  // namespace

ServerStarter openai_server_starter(ServerHandles handles, ExtraRoutes extra_routes) {
  return [handles = std::move(handles), extra_routes = std::move(extra_routes)](
             const std::string& host, std::uint16_t port) -> Result<std::unique_ptr<RunningServer>, std::string> {
    auto server = std::make_unique<AsioRunningServer>();
    auto listener = TcpListener::bind(server->ioc(), host, port);
    if (!listener) return Err{listener.error()};
    auto [trigger, signal] = make_shutdown_signal();
    server->set_trigger(std::move(trigger));
    server->start(std::move(*listener), handles, extra_routes, std::move(signal));
    return std::unique_ptr<RunningServer>(std::move(server));
  };
}

std::shared_ptr<LocalServerState> new_local_server_state(std::shared_ptr<AuthManager> auth_manager,
                                                         std::shared_ptr<AppStore> store,
                                                         std::shared_ptr<ModelEngineManager> engine_manager,
                                                         std::shared_ptr<UsageAnalyticsState> usage_analytics,
                                                         ExtraRoutes extra_routes) {
  auto served = std::make_shared<ServedModelIds>();
  ServerHandles handles{auth_manager, served, std::move(engine_manager), store, std::move(usage_analytics)};
  return std::make_shared<LocalServerState>(std::move(auth_manager), std::move(store),
                                            openai_server_starter(std::move(handles), std::move(extra_routes)),
                                            std::chrono::seconds(kShutdownGraceSeconds + 2), served);
}

}  // namespace norvix
