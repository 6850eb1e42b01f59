#include "server/local_server_runner.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "server/program_stop.h"

namespace norvix {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "tarvel::commands::openai_local_server";
constexpr int kServerThreads = 4;

// The io_context of a server task, its threads and the task's end. Destroyed
// only once the task has ended: what the task (or a job it awaits on the
// blocking pool) resumes into is still there.
struct ServerCore {
  ServerCore() : work(asio::make_work_guard(ioc)) {}
  ~ServerCore() {
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool stop_requested = false;
  std::string error;
  ServerCore* next_left = nullptr;  // on the list of cores left running
};

// Cores whose task did not end within every bound (a serving loop that never
// got a thread again): kept, never destroyed, so nothing the task may still
// touch goes away. Constant initialised and trivially destroyed.
constinit std::mutex g_left_mu;
constinit ServerCore* g_left = nullptr;  // guarded by g_left_mu

class AsioRunningServer : public RunningServer {
 public:
  explicit AsioRunningServer(std::string exit_log) : core_(std::make_unique<ServerCore>()), exit_log_(std::move(exit_log)) {}

  ~AsioRunningServer() override {
    if (!started_) return;
    request_stop();
    // The task ends within its drain (the grace for requests in flight, then
    // the wait after their cancellation): it is waited for, by the stop's work
    // deadline when the program stops, for its io_context and threads must
    // outlive it. A stop that already waited for it out to its own bound is
    // not made longer here: the task is then left running, never destroyed.
    std::chrono::milliseconds limit = kServerTaskEndBound;
    if (stop_waited_until_) {
      limit = left_until(*stop_waited_until_);
    } else if (program_stop_begun()) {
      limit = left_until(program_stop_work_deadline());
    }
    if (wait_for(limit)) return;  // core_ destroyed: the loop stopped, its threads joined
    log::error(log_target_, "server task still running past its stop bound; its threads are left to the process's end",
               {{"limit_ms", static_cast<std::int64_t>(limit.count())}});
    std::lock_guard lock(g_left_mu);
    auto* core = core_.release();
    core->next_left = g_left;
    g_left = core;
  }

  asio::io_context& ioc() { return core_->ioc; }

  void start(asio::awaitable<Status<std::string>> task) {
    asio::co_spawn(core_->ioc, std::move(task),
                   [core = core_.get(), exit_log = exit_log_, target = log_target_](std::exception_ptr e,
                                                                                    Status<std::string> served) {
                     std::string error;
                     if (e) {
                       error = "server task failed";
                     } else if (!served) {
                       error = served.error();
                     }
                     if (!error.empty()) log::error(target, exit_log + error);
                     std::lock_guard lock(core->mu);
                     core->done = true;
                     core->error = std::move(error);
                     core->cv.notify_all();
                   });
    for (int i = 0; i < kServerThreads; ++i) core_->threads.emplace_back([c = core_.get()] { c->ioc.run(); });
    started_ = true;
  }

  void set_log_target(std::string target) { log_target_ = std::move(target); }
  void set_trigger(ShutdownTrigger trigger) { trigger_.emplace(std::move(trigger)); }

  void request_stop() override {
    {
      std::lock_guard lock(core_->mu);
      core_->stop_requested = true;
    }
    if (trigger_) trigger_->fire();
  }

  bool wait_for(std::chrono::milliseconds limit) override {
    std::unique_lock lock(core_->mu);
    if (core_->stop_requested) {
      const auto until = StopClock::now() + limit;
      stop_waited_until_ = stop_waited_until_ ? std::max(*stop_waited_until_, until) : until;
    }
    return core_->cv.wait_for(lock, limit, [&] { return core_->done; });
  }

  std::optional<std::string> ended() const override {
    std::lock_guard lock(core_->mu);
    if (!core_->done || core_->stop_requested) return std::nullopt;
    return core_->error;
  }

 private:
  std::unique_ptr<ServerCore> core_;
  bool started_ = false;
  std::optional<ShutdownTrigger> trigger_;
  // How long the stop's owner has waited for the task (the end of its last
  // wait after the stop was asked for); the owner's thread alone sets it.
  std::optional<StopClock::time_point> stop_waited_until_;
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
                                            kServerTaskEndBound, std::move(served));
}

}  // namespace norvix
