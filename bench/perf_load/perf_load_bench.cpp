// The chat load test on the tiny generated model, one load at concurrency 4
// run twice: through the chat routers in this process, and as HTTP clients of
// our server (running in this process on 127.0.0.1; nothing else is
// contacted). Prints QPS and p50 latency of both and their ratios; asserts
// nothing. Run from the build folder.
#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "analytics/usage_analytics.h"
#include "bench_python.h"
#include "engine/live_engine_host.h"
#include "engine/model_engine_manager.h"
#include "performance/chat_load.h"
#include "server/api_server.h"
#include "storage/app_store.h"

using namespace norvix;
namespace asio = boost::asio;

namespace {

constexpr const char* kModelId = "bench/tiny";

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One blocking chat over HTTP per request, as an outside client sends it.
ChatRequestRunner http_runner(std::string url) {
  return [url](const IpcChatInput& input, bool) {
    const std::string body = nlohmann::json{{"model", kModelId},
                                            {"messages", {{{"role", "user"}, {"content", input.messages.at(0).content}}}},
                                            {"max_tokens", input.max_tokens},
                                            {"temperature", 0}}
                                 .dump();
    std::string reply;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    long status = 0;
    const auto rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (status != 200) return ChatRequestOutcome::failure("HTTP " + std::to_string(status) + ": " + reply);
    const auto text = nlohmann::json::parse(reply)["choices"][0]["message"]["content"].get<std::string>();
    return ChatRequestOutcome::success(text.size());
  };
}

ChatLoadConfig load_config(const std::string& model) {
  ChatLoadConfig c;
  c.concurrency = 4;
  c.total_requests = 16;
  c.warmup = 2;
  c.max_tokens = 32;
  c.user_prompt = "say the words";
  c.model_path = model;
  c.use_stream = false;
  c.generation.temperature = 0.0F;
  return c;
}

void print(const char* name, const ChatLoadReport& r) {
  std::printf("%-22s qps %.2f, p50 %llu ms, p95 %llu ms, %llu ok, %llu failed, peak in flight %llu\n", name, r.qps,
              static_cast<unsigned long long>(r.latency_ms_p50), static_cast<unsigned long long>(r.latency_ms_p95),
              static_cast<unsigned long long>(r.successful_requests),
              static_cast<unsigned long long>(r.failed_requests), static_cast<unsigned long long>(r.peak_in_flight));
}

}  // namespace

int main() {
  const auto model = bench::tiny_model();
  // Settings for the routers and their workers, set before any thread starts.
  setenv("VESMAR_PYTHON", bench::venv_python().c_str(), 1);
  setenv("VESMAR_MLX_SCRIPT", (bench::source_dir() + "/resources/python/mlx_ipc_chat.py").c_str(), 1);
  setenv("VESMAR_MLX_WORKER_SCRIPT", (bench::source_dir() + "/resources/python/mlx_ipc_worker.py").c_str(), 1);
  setenv("HF_HUB_OFFLINE", "1", 1);
  setenv("VESMAR_ACTIVATION_KV_SLACK_MB", "512", 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const auto data_dir = std::filesystem::current_path() / "bench-perf-load-data";
  std::filesystem::remove_all(data_dir);
  std::filesystem::create_directories(data_dir);
  auto store = open_app_store(data_dir);
  if (!store) return 1;
  ServerHandles handles;
  handles.store = *store;
  handles.usage_analytics = UsageAnalyticsState::load(*store);
  handles.engine_manager = new_model_engine_manager(make_live_engine_host());
  handles.served_model_ids = std::make_shared<ServedModelIds>();
  if (auto r = handles.engine_manager->register_engine(kModelId, model, true); !r) {
    std::fprintf(stderr, "register: %s\n", r.error().to_string().c_str());
    return 1;
  }
  handles.served_model_ids->replace({kModelId});
  asio::io_context ioc;
  auto listener = TcpListener::bind(ioc, "127.0.0.1", 0);
  if (!listener) return 1;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener->port()) + "/v1/chat/completions";
  auto [trigger, signal] = make_shutdown_signal();
  asio::co_spawn(ioc, start_openai_server(std::move(*listener), std::move(handles), std::move(signal)),
                 [](std::exception_ptr, Status<std::string>) {});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&ioc] { ioc.run(); });

  const auto config = load_config(model);
  const auto routers = run_chat_load(config, run_chat_request_through_routers, {});
  const auto http = run_chat_load(config, http_runner(url), {});
  print("routers in process:", routers);
  print("our server over HTTP:", http);
  std::printf("ratio qps (HTTP / routers): %.2f\n", http.qps / routers.qps);
  std::printf("ratio p50 (HTTP / routers): %.2f\n",
              static_cast<double>(http.latency_ms_p50) / static_cast<double>(std::max<std::uint64_t>(routers.latency_ms_p50, 1)));

  trigger.fire();
  for (auto& t : threads) t.join();
  curl_global_cleanup();
  return 0;
}
