/*
 * Starts the two servers that chat benchmarks talk to over loopback: the program's own server
 * inside this process, and mlx_lm.server as a child process. Both take a port chosen by the kernel
 * and hand back the chat URL built from it. The in-process one is driven by four threads on one
 * io_context until its destructor fires the shutdown trigger. Setup errors end the process, as
 * there is nothing left to measure.
 */
#include "bench_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "analytics/usage_analytics.h"
#include "bench_http_client.h"
#include "bench_python.h"
#include "engine/live_engine_host.h"
#include "engine/model_engine_manager.h"
#include "server/api_server.h"
#include "storage/app_store.h"

namespace norvix::bench {

namespace asio = boost::asio;

struct InProcessServer::Running {
  asio::io_context ioc;
  std::optional<ShutdownTrigger> trigger;
  std::vector<std::thread> threads;
  std::shared_ptr<ModelEngineManager> engines;
};

namespace {

// [[noreturn]] lets start_mlx_lm_server end in this call without a return value.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "server: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

namespace {

// The address is zeroed, so bind asks for port 0 and the kernel picks an unused one; getsockname
// reads it back. The socket is closed again because the child has to bind the port itself.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

ReferenceServer start_mlx_lm_server(const std::string& model) {
  const int port = free_port();
  SpawnOptions o;
  o.program = venv_python();
  o.args = {"-m", "mlx_lm.server", "--model", model, "--host", "127.0.0.1", "--port", std::to_string(port)};
  o.environment = build_child_environment({{"HF_HUB_OFFLINE", "1"}});
  o.stdin_mode = StdioMode::Null;
  o.stdout_mode = StdioMode::Null;
  auto child = ChildProcess::spawn(o);
  if (!child.ok()) fail("mlx_lm.server: " + child.error());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  const std::string probe = R"({"messages":[{"role":"user","content":"hello"}],"max_tokens":1})";
  // While nothing listens yet, post_chat returns status 0 and the loop pauses 100 ms, so the
  // pauses alone allow about 60 s. A 200 means a one-token chat has been answered, which keeps
  // startup out of later timings.
  for (int i = 0; i < 600; ++i) {
    if (post_chat(url, probe, false).status == 200) return {std::move(*child), url};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  fail("mlx_lm.server did not answer: " + (*child)->stderr_text(Millis(1000)));
}

void set_worker_environment() {
  setenv("VESMAR_PYTHON", venv_python().c_str(), 1);
  setenv("VESMAR_MLX_SCRIPT", (source_dir() + "/resources/python/mlx_ipc_chat.py").c_str(), 1);
  setenv("VESMAR_MLX_WORKER_SCRIPT", (source_dir() + "/resources/python/mlx_ipc_worker.py").c_str(), 1);
  setenv("HF_HUB_OFFLINE", "1", 1);
  setenv("VESMAR_ACTIVATION_KV_SLACK_MB", "512", 1);
}

InProcessServer::InProcessServer(const std::string& model_id, const std::string& model_dir,
                                 const std::string& data_dir)
    : running_(std::make_unique<Running>()) {
  // Everything under data_dir is deleted first, so it must be a folder that belongs to the
  // benchmark.
  std::filesystem::remove_all(data_dir);
  std::filesystem::create_directories(data_dir);
  auto store = open_app_store(data_dir);
  if (!store) fail("store: " + store.error().to_string());
  ServerHandles handles;
  handles.store = *store;
  handles.usage_analytics = UsageAnalyticsState::load(*store);
  handles.engine_manager = new_model_engine_manager(make_live_engine_host());
  running_->engines = handles.engine_manager;
  handles.served_model_ids = std::make_shared<ServedModelIds>();
  if (!model_id.empty()) {
    if (auto r = handles.engine_manager->register_engine(model_id, model_dir, true); !r)
      fail("register: " + r.error().to_string());
    handles.served_model_ids->replace({model_id});
  }

  auto listener = TcpListener::bind(running_->ioc, "127.0.0.1", 0);
  if (!listener) fail("cannot listen on 127.0.0.1");
  // The port was asked for as 0, so the real one is read here, before the listener is moved into
  // the server.
  base_url_ = "http://127.0.0.1:" + std::to_string(listener->port());
  chat_url_ = base_url_ + "/v1/chat/completions";
  auto [trigger, signal] = make_shutdown_signal();
  running_->trigger.emplace(std::move(trigger));
  asio::co_spawn(running_->ioc, start_openai_server(std::move(*listener), std::move(handles), std::move(signal)),
                 [](std::exception_ptr, Status<std::string>) {});
  // The server coroutine is spawned before the threads start, since run() returns at once on a
  // context without work.
  for (int i = 0; i < 4; ++i) running_->threads.emplace_back([this] { running_->ioc.run(); });
}

const std::shared_ptr<ModelEngineManager>& InProcessServer::engines() const { return running_->engines; }

// The trigger must fire before the joins, which wait for run() to return. Destroying a std::thread
// that is still joinable would terminate the process.
InProcessServer::~InProcessServer() {
  running_->trigger->fire();
  for (auto& t : running_->threads) t.join();
}

}  // namespace norvix::bench
