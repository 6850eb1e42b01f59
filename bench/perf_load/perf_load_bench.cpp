// The chat load test on the tiny generated model, one load at concurrency 4
// run twice: through the chat routers in this process, and as HTTP clients of
// our server (running in this process on 127.0.0.1; nothing else is
// contacted). Prints QPS and p50 latency of both and their ratios; asserts
// nothing. Run from the build folder.
#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_http_client.h"
#include "bench_python.h"
#include "bench_server.h"
#include "performance/chat_load.h"

using namespace norvix;

namespace {

constexpr const char* kModelId = "bench/tiny";

// One blocking chat over HTTP per request, as an outside client sends it.
ChatRequestRunner http_runner(std::string url) {
  return [url](const IpcChatInput& input, bool) {
    const std::string body = nlohmann::json{{"model", kModelId},
                                            {"messages", {{{"role", "user"}, {"content", input.messages.at(0).content}}}},
                                            {"max_tokens", input.max_tokens},
                                            {"temperature", 0}}
                                 .dump();
    const auto call = bench::post_chat(url, body, false);
    if (call.status != 200) return ChatRequestOutcome::failure("HTTP " + std::to_string(call.status) + ": " + call.body);
    const auto text = nlohmann::json::parse(call.body)["choices"][0]["message"]["content"].get<std::string>();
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
  bench::set_worker_environment();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const bench::InProcessServer server(kModelId, model, (std::filesystem::current_path() / "bench-perf-load-data").string());
  const std::string url = server.chat_url();

  const auto config = load_config(model);
  const auto routers = run_chat_load(config, run_chat_request_through_routers, {});
  const auto http = run_chat_load(config, http_runner(url), {});
  print("routers in process:", routers);
  print("our server over HTTP:", http);
  std::printf("ratio qps (HTTP / routers): %.2f\n", http.qps / routers.qps);
  std::printf("ratio p50 (HTTP / routers): %.2f\n",
              static_cast<double>(http.latency_ms_p50) / static_cast<double>(std::max<std::uint64_t>(routers.latency_ms_p50, 1)));

  curl_global_cleanup();
  return 0;
}
