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
  explicit AsioRunningServer(std::string exit_log) : work_(asio::make_work_guard(ioc_)), exit_log_(std::move(exit_log)) {}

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

  void start(asio::awaitable<Status<std::string>> task) {
    asio::co_spawn(ioc_, std::move(task),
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

  void set_log_target(std::string target) { log_target_ = std::move(target); }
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
    if (!error.empty()) log::error(log_target_, exit_log_ + error);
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
  std::string exit_log_;
  std::string log_target_ = std::string(kLogTarget);
};

}  // namespace

Result<std::unique_ptr<RunningServer>, std::string> start_server_task(const ServerTaskFactory& make_task,
                                                                      std::string log_target, std::string exit_log) {
  auto server = std::make_unique<AsioRunningServer>(std::move(exit_log));
  server->set_log_target(std::move(log_target));
  auto [trigger, signal] = make_shutdown_signal();
  auto task = make_task(server->ioc(), std::move(signal));
  if (!task) return Err{task.error()};
  server->set_trigger(std::move(trigger));
  server->start(std::move(*task));
  return std::unique_ptr<RunningServer>(std::move(server));
}

ServerStarter openai_server_starter(ServerHandles handles, ExtraRoutes extra_routes) {
  return [handles = std::move(handles), extra_routes = std::move(extra_routes)](
             const std::string& host, std::uint16_t port) -> Result<std::unique_ptr<RunningServer>, std::string> {
    return start_server_task(
        [&](asio::io_context& ioc, ShutdownSignal signal) -> Result<asio::awaitable<Status<std::string>>, std::string> {
          auto listener = TcpListener::bind(ioc, host, port);
          if (!listener) return Err{listener.error()};
          return start_openai_server(std::move(*listener), handles, std::move(signal), extra_routes);
        },
        std::string(kLogTarget), "OpenAI 本地 API 服务异常退出: ");
  };
}

ServerHandles shared_server_handles(std::shared_ptr<AuthManager> auth_manager, std::shared_ptr<AppStore> store,
                                    std::shared_ptr<ModelEngineManager> engine_manager,
                                    std::shared_ptr<UsageAnalyticsState> usage_analytics) {
  return ServerHandles{std::move(auth_manager),  std::make_shared<ServedModelIds>(), std::move(engine_manager),
                       std::move(store),         std::move(usage_analytics),         std::make_shared<SharedAdmission>()};
}

std::shared_ptr<LocalServerState> new_local_server_state(std::shared_ptr<AuthManager> auth_manager,
                                                         std::shared_ptr<AppStore> store,
                                                         std::shared_ptr<ModelEngineManager> engine_manager,
                                                         std::shared_ptr<UsageAnalyticsState> usage_analytics,
                                                         ExtraRoutes extra_routes) {
  return new_local_server_state(
      shared_server_handles(std::move(auth_manager), std::move(store), std::move(engine_manager),
                            std::move(usage_analytics)),
      std::move(extra_routes));
}

std::shared_ptr<LocalServerState> new_local_server_state(ServerHandles handles, ExtraRoutes extra_routes) {
  auto auth_manager = handles.auth_manager;
  auto store = handles.store;
  auto served = handles.served_model_ids;
  return std::make_shared<LocalServerState>(std::move(auth_manager), std::move(store),
                                            openai_server_starter(std::move(handles), std::move(extra_routes)),
                                            std::chrono::seconds(kShutdownGraceSeconds + 2), std::move(served));
}

}  // namespace norvix
