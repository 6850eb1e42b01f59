// HTTP-route figures with the tiny generated model, the server running in
// this process on 127.0.0.1 (nothing else is contacted):
//  - a streamed chat through POST /v1/chat/completions against
//    mlx_lm.stream_generate in one Python process (time to first token and
//    tokens per second, each as a ratio);
//  - 8 concurrent non-streamed clients (micro-batching on) against the same
//    8 requests sent one after another.
// Prints figures and ratios; asserts nothing. Run from the build folder.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "bench_python.h"
#include "analytics/usage_analytics.h"
#include "engine/live_engine_host.h"
#include "engine/model_engine_manager.h"
#include "server/admission.h"
#include "server/api_server.h"
#include "storage/app_store.h"

using namespace norvix;
namespace asio = boost::asio;

namespace {

constexpr int kRounds = 3;
constexpr int kClients = 8;
constexpr const char* kModelId = "bench/tiny";

// Same prompt and limit as the HTTP requests; the text pieces after the first
// over the time between the first and the last piece.
const char* kStreamGenerate = R"(
import json, sys, time
from mlx_lm import load, stream_generate
from mlx_lm.sample_utils import make_sampler
model, tok = load(sys.argv[1])
prompt = tok.apply_chat_template([{"role": "user", "content": "say the words"}], add_generation_prompt=True, tokenize=False)
rounds = int(sys.argv[2])
ttft, tps = 0.0, 0.0
for i in range(rounds + 1):
    start = time.perf_counter(); times = []
    for r in stream_generate(model, tok, prompt, max_tokens=64, sampler=make_sampler(0.0)):
        if r.text: times.append(time.perf_counter() - start)
    if i == 0: continue  # warm-up
    ttft += times[0]; tps += (len(times) - 1) / (times[-1] - times[0])
print(json.dumps({"ttft": ttft / rounds, "tps": tps / rounds}))
)";

std::string request_body(const std::string& content, bool stream) {
  nlohmann::json message = {{"role", "user"}, {"content", content}};
  return nlohmann::json{{"model", kModelId},
                        {"messages", nlohmann::json::array({message})},
                        {"temperature", 0},
                        {"max_tokens", 64},
                        {"stream", stream}}
      .dump();
}

struct StreamFigures {
  double ttft = 0;
  double tps = 0;
};

// One streamed chat: content pieces are timed as their events arrive.
struct StreamRead {
  long long start = 0;
  std::string pending;
  std::vector<double> piece_times;
};

size_t on_stream_data(char* data, size_t size, size_t n, void* user) {
  auto& s = *static_cast<StreamRead*>(user);
  s.pending.append(data, size * n);
  for (auto end = s.pending.find("\n\n"); end != std::string::npos; end = s.pending.find("\n\n")) {
    const std::string event = s.pending.substr(0, end);
    s.pending.erase(0, end + 2);
    if (event.rfind("data: {", 0) != 0) continue;
    const auto chunk = nlohmann::json::parse(event.substr(6));
    const auto& content = chunk["choices"][0]["delta"]["content"];
    if (content.is_string() && !content.get<std::string>().empty()) {
      s.piece_times.push_back(bench::seconds_since(s.start));
    }
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// POSTs a chat request; the status, with the body or the stream timings filled.
long post_chat(const std::string& url, const std::string& body, std::string* reply, StreamRead* stream) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
  if (stream != nullptr) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_stream_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, stream);
  } else {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
  }
  long status = 0;
  if (const auto rc = curl_easy_perform(curl); rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  } else {
    std::fprintf(stderr, "request failed: %s\n", curl_easy_strerror(rc));
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

StreamFigures http_stream(const std::string& url) {
  StreamFigures f;
  for (int i = 0; i <= kRounds; ++i) {
    StreamRead s;
    s.start = bench::now_ns();
    const long status = post_chat(url, request_body("say the words", true), nullptr, &s);
    if (status != 200 || s.piece_times.size() < 2) {
      std::fprintf(stderr, "streamed chat failed: status %ld, %zu pieces %s\n", status, s.piece_times.size(),
                   s.pending.c_str());
      std::exit(1);
    }
    if (i == 0) continue;  // warm-up: the resident worker loads the model
    f.ttft += s.piece_times.front();
    f.tps += static_cast<double>(s.piece_times.size() - 1) / (s.piece_times.back() - s.piece_times.front());
  }
  f.ttft /= kRounds;
  f.tps /= kRounds;
  return f;
}

double eight_requests(const std::string& url, bool concurrent) {
  const auto start = bench::now_ns();
  std::vector<std::thread> clients;
  auto one = [&url](int i) {
    std::string reply;
    if (post_chat(url, request_body("say the words " + std::to_string(i), false), &reply, nullptr) != 200) {
      std::fprintf(stderr, "chat %d failed: %s\n", i, reply.c_str());
    }
  };
  for (int i = 0; i < kClients; ++i) {
    if (concurrent) {
      clients.emplace_back(one, i);
    } else {
      one(i);
    }
  }
  for (auto& t : clients) t.join();
  return bench::seconds_since(start);
}

}  // namespace

int main() {
  const auto model = bench::tiny_model();
  // Settings for the server and its workers, set before any thread starts.
  setenv("VESMAR_PYTHON", bench::venv_python().c_str(), 1);
  setenv("VESMAR_MLX_SCRIPT", (bench::source_dir() + "/resources/python/mlx_ipc_chat.py").c_str(), 1);
  setenv("VESMAR_MLX_WORKER_SCRIPT", (bench::source_dir() + "/resources/python/mlx_ipc_worker.py").c_str(), 1);
  setenv("HF_HUB_OFFLINE", "1", 1);
  setenv("OLLAMA_NUM_PARALLEL", "8", 1);
  setenv("VESMAR_LEGACY_NONSTREAM_MICROBATCH", "1", 1);
  setenv("VESMAR_LEGACY_NONSTREAM_MICROBATCH_MAX_SIZE", "8", 1);
  setenv("VESMAR_ACTIVATION_KV_SLACK_MB", "512", 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const auto data_dir = std::filesystem::current_path() / "bench-http-data";
  std::filesystem::remove_all(data_dir);
  std::filesystem::create_directories(data_dir);
  auto store = open_app_store(data_dir);
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().to_string().c_str());
    return 1;
  }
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

  const auto http = http_stream(url);
  const auto bare = nlohmann::json::parse(bench::run_python(kStreamGenerate, {model, std::to_string(kRounds)}));
  const double bare_ttft = bare["ttft"], bare_tps = bare["tps"];
  std::printf("HTTP streamed chat:          first token %.4f s, %.1f tok/s\n", http.ttft, http.tps);
  std::printf("mlx_lm.stream_generate:      first token %.4f s, %.1f tok/s\n", bare_ttft, bare_tps);
  std::printf("ratio first token (HTTP / in-process): %.2f\n", http.ttft / bare_ttft);
  std::printf("ratio tok/s (HTTP / in-process):       %.2f\n", http.tps / bare_tps);

  auto& stats = legacy_concurrency_stats();
  const auto batches_before = stats.legacy_microbatch_batches.load();
  const auto rows_before = stats.legacy_microbatch_rows_total.load();
  eight_requests(url, true);  // warm-up
  double concurrent = 0, sequential = 0;
  for (int i = 0; i < kRounds; ++i) {
    concurrent += eight_requests(url, true);
    sequential += eight_requests(url, false);
  }
  std::printf("8 concurrent non-streamed clients: %.3f s; the same 8 one after another: %.3f s\n",
              concurrent / kRounds, sequential / kRounds);
  std::printf("speed-up (sequential / concurrent): %.2f\n", sequential / concurrent);
  std::printf("micro-batches: %llu carrying %llu requests\n",
              static_cast<unsigned long long>(stats.legacy_microbatch_batches.load() - batches_before),
              static_cast<unsigned long long>(stats.legacy_microbatch_rows_total.load() - rows_before));

  trigger.fire();
  for (auto& t : threads) t.join();
  curl_global_cleanup();
  return 0;
}
