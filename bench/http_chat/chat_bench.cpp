// The per-token path, with the server in this process on 127.0.0.1 and a
// generated model that never ends by itself (nothing else is contacted): a
// streamed chat of 256 tokens through POST /v1/chat/completions against
// mlx_lm.stream_generate in one Python process on the same model. Rounds are
// interleaved; it prints, min / median / max over the rounds, the ratio of
// streamed tokens per second (HTTP / in-process), the time to first token
// that HTTP adds, and the server's CPU time per streamed token (the process's
// CPU time less the client thread's). Asserts nothing. Run from the build folder.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_http_client.h"
#include "bench_python.h"
#include "bench_server.h"

using namespace norvix;

namespace {

constexpr int kRounds = 5;
constexpr int kTokens = 256;
constexpr const char* kModelId = "bench/endless";

// Same prompt and limit as the HTTP request: time to the first text piece,
// and the pieces after the first over the time between the first and the last.
const char* kStreamGenerate = R"(
import json, sys, time
from mlx_lm import load, stream_generate
from mlx_lm.sample_utils import make_sampler
model, tok = load(sys.argv[1])
prompt = tok.apply_chat_template([{"role": "user", "content": "say the words"}], add_generation_prompt=True, tokenize=False)
out = []
for i in range(2):  # the first is a warm-up
    start = time.perf_counter(); times = []
    for r in stream_generate(model, tok, prompt, max_tokens=int(sys.argv[2]), sampler=make_sampler(0.0)):
        if r.text: times.append(time.perf_counter() - start)
    out = {"ttft": times[0], "tps": (len(times) - 1) / (times[-1] - times[0])}
print(json.dumps(out))
)";

std::string request_body() {
  nlohmann::json message = {{"role", "user"}, {"content", "say the words"}};
  return nlohmann::json{{"model", kModelId},
                        {"messages", nlohmann::json::array({message})},
                        {"temperature", 0},
                        {"max_tokens", kTokens},
                        {"stream", true}}
      .dump();
}

double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct StreamFigures {
  double ttft = 0;
  double tps = 0;
  double server_cpu_per_token = 0;
};

StreamFigures http_stream(const std::string& url) {
  const double process_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double client_before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const auto call = bench::post_chat(url, request_body(), true);
  const double client = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - client_before;
  const double process = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before;
  const auto& t = call.piece_times;
  if (call.status != 200 || t.size() < 2) {
    std::fprintf(stderr, "streamed chat failed: status %ld, %zu pieces\n", call.status, t.size());
    std::exit(1);
  }
  // Pieces that arrived together count as one; tokens are the limit (the model never ends early).
  return {t.front(), static_cast<double>(kTokens - 1) / (t.back() - t.front()), (process - client) / kTokens};
}

}  // namespace

int main() {
  const auto model = bench::endless_model();
  bench::set_worker_environment();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    const bench::InProcessServer server(kModelId, model, (std::filesystem::current_path() / "bench-http-data").string());
    const auto& url = server.chat_url();
    http_stream(url);  // warm-up: the resident worker loads the model
    std::vector<double> tps_ratio, added_ttft, cpu_per_token;
    for (int round = 0; round < kRounds; ++round) {
      StreamFigures http;
      nlohmann::json bare;
      if (round % 2 == 0) {
        http = http_stream(url);
        bare = nlohmann::json::parse(bench::run_python(kStreamGenerate, {model, std::to_string(kTokens)}));
      } else {
        bare = nlohmann::json::parse(bench::run_python(kStreamGenerate, {model, std::to_string(kTokens)}));
        http = http_stream(url);
      }
      tps_ratio.push_back(http.tps / bare["tps"].get<double>());
      added_ttft.push_back((http.ttft - bare["ttft"].get<double>()) * 1e3);
      cpu_per_token.push_back(http.server_cpu_per_token * 1e6);
    }
    const auto r = bench::spread_of(tps_ratio);
    const auto f = bench::spread_of(added_ttft);
    const auto c = bench::spread_of(cpu_per_token);
    std::printf("streamed %d tokens, min / median / max over %d rounds:\n", kTokens, kRounds);
    std::printf("  tok/s ratio (HTTP / in-process stream_generate): %.2f / %.2f / %.2f\n", r.min, r.median, r.max);
    std::printf("  added time to first token (ms):                  %.1f / %.1f / %.1f\n", f.min, f.median, f.max);
    std::printf("  server CPU per streamed token (us):              %.1f / %.1f / %.1f\n", c.min, c.median, c.max);
  }
  curl_global_cleanup();
  return 0;
}
