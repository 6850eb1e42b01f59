// The official backend against the legacy one, same tiny generated model,
// the server running in this process on 127.0.0.1 (nothing else is
// contacted): a streamed chat through POST /v1/chat/completions with each
// backend, time to first token and tokens per second, as ratios
// (official / legacy). Prints figures; asserts nothing. Run from the build folder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_python.h"
#include "bench_server.h"
#include "engine/live_engine_host.h"
#include "engine/model_engine_manager.h"
#include "server/api_server.h"
#include "server/loopback_http.h"
#include "server/official_backend.h"

using namespace norvix;
namespace asio = boost::asio;

namespace {

constexpr int kRounds = 5;
constexpr const char* kModelId = "bench/tiny";

struct StreamFigures {
  double ttft = 0;
  double tps = 0;
};

// One streamed chat; the time of every content piece since the request went out.
asio::awaitable<std::vector<double>> timed_stream(std::uint16_t port) {
  const std::string body = nlohmann::json{{"model", kModelId},
                                          {"messages", {{{"role", "user"}, {"content", "say the words"}}}},
                                          {"temperature", 0},
                                          {"max_tokens", 64},
                                          {"stream", true}}
                               .dump();
  const auto start = bench::now_ns();
  std::vector<double> times;
  auto exchange = co_await LoopbackExchange::start(port, "POST", "/v1/chat/completions", body,
                                                   {std::chrono::seconds(5), std::chrono::seconds(300),
                                                    std::chrono::seconds(300)});
  if (!exchange || (*exchange)->status() != 200) co_return times;
  // Our own events have the upstream's shape, so its decoder reads them.
  OfficialStreamDecoder decoder(false, nullptr);
  while (!decoder.done()) {
    auto piece = co_await (*exchange)->read_some();
    if (!piece || !*piece) break;
    for (std::size_t i = decoder.feed(**piece).size(); i > 0; --i) times.push_back(bench::seconds_since(start));
  }
  co_return times;
}

StreamFigures measure(asio::io_context& ioc, std::uint16_t port, const char* label) {
  StreamFigures f;
  for (int i = 0; i <= kRounds; ++i) {
    const auto times = asio::co_spawn(ioc, timed_stream(port), asio::use_future).get();
    if (times.size() < 2) {
      std::fprintf(stderr, "%s: streamed chat failed\n", label);
      std::exit(1);
    }
    if (i == 0) continue;  // warm-up: the worker or the server loads the model
    f.ttft += times.front();
    f.tps += static_cast<double>(times.size() - 1) / (times.back() - times.front());
  }
  f.ttft /= kRounds;
  f.tps /= kRounds;
  std::printf("%-9s streamed chat: first token %.4f s, %.1f tok/s\n", label, f.ttft, f.tps);
  return f;
}

}  // namespace

int main() {
  const auto model = bench::tiny_model();
  // Settings for the server and its children, set before any thread starts.
  bench::set_worker_environment();

  ServerHandles handles;
  handles.engine_manager = new_model_engine_manager(make_live_engine_host());
  handles.served_model_ids = std::make_shared<ServedModelIds>();
  if (auto r = handles.engine_manager->register_engine(kModelId, model, true); !r) {
    std::fprintf(stderr, "register: %s\n", r.error().to_string().c_str());
    return 1;
  }
  handles.served_model_ids->replace({kModelId});

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  auto listener = TcpListener::bind(ioc, "127.0.0.1", 0);
  if (!listener) return 1;
  const auto port = listener->port();
  auto state = std::make_shared<ApiServerState>(build_server_state(handles));
  auto [trigger, signal] = make_shutdown_signal();
  auto service = std::make_shared<const HttpService>(build_router(*state));
  asio::co_spawn(ioc, serve_http(std::move(*listener), service, std::move(signal), {}),
                 [](std::exception_ptr, Status<std::string>) {});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&ioc] { ioc.run(); });

  state->backends->select(InferenceBackendKind::Legacy);
  const auto legacy = measure(ioc, port, "legacy");
  state->backends->select(InferenceBackendKind::Official);
  const auto official = measure(ioc, port, "official");
  std::printf("ratio first token (official / legacy): %.2f\n", official.ttft / legacy.ttft);
  std::printf("ratio tok/s (official / legacy):       %.2f\n", official.tps / legacy.tps);

  trigger.fire();
  work.reset();
  for (auto& t : threads) t.join();
  state->backends->official->stop_servers();
  return 0;
}
