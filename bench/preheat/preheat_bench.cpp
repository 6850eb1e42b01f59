// Time to the first token of a streamed chat through our server right after a
// preheat, against a cold start (no resident worker running, so the chat
// spawns it and loads the model), on the tiny generated model. The server runs
// in this process on 127.0.0.1; nothing else is contacted. Rounds alternate
// cold and preheated; prints every figure's min / median / max and the ratio
// (preheated / cold) per round. Asserts nothing. Run from the build folder.
#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_http_client.h"
#include "bench_python.h"
#include "bench_server.h"
#include "engine/model_load.h"
#include "engine/preheat_commands.h"
#include "inference/resident_worker.h"
#include "storage/app_store.h"

using namespace norvix;

namespace {

constexpr int kRounds = 6;
constexpr const char* kModelId = "bench/tiny";

// Seconds from the request to the first content piece of one streamed chat.
double first_token_seconds(const std::string& url) {
  const std::string body = nlohmann::json{{"model", kModelId},
                                          {"messages", {{{"role", "user"}, {"content", "say the words"}}}},
                                          {"temperature", 0},
                                          {"max_tokens", 16},
                                          {"stream", true}}
                               .dump();
  const auto call = bench::post_chat(url, body, true);
  if (call.status != 200 || call.piece_times.empty()) {
    std::fprintf(stderr, "streamed chat failed: HTTP %ld: %s\n", call.status, call.body.c_str());
    std::exit(1);
  }
  return call.piece_times.front();
}

}  // namespace

int main() {
  const auto model = bench::tiny_model();
  // Settings for the server and its worker, set before any thread starts.
  bench::set_worker_environment();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto data = std::filesystem::current_path() / "bench-preheat-data";
  const bench::InProcessServer server(kModelId, model, data.string());
  auto store = open_app_store(data);
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().to_string().c_str());
    return 1;
  }
  // Preheat shares the server's engine table, as in the desktop program.
  ModelCommandContext ctx;
  ctx.engines = server.engines();
  ctx.sources = [] { return current_model_sources(); };
  const PreheatState preheat(data / kModelUsageRecordsFile);

  std::vector<double> cold, warm, preheat_runs, ratios;
  for (int i = 0; i < kRounds; ++i) {
    shutdown_resident_worker();
    cold.push_back(first_token_seconds(server.chat_url()));

    shutdown_resident_worker();
    const auto start = bench::now_ns();
    if (auto done = preheat_model(preheat, ctx, **store, {{"modelId", kModelId}}); !done) {
      std::fprintf(stderr, "preheat: %s\n", done.error().to_string().c_str());
      return 1;
    }
    preheat_runs.push_back(bench::seconds_since(start));
    warm.push_back(first_token_seconds(server.chat_url()));
    ratios.push_back(warm.back() / cold.back());
  }
  bench::print_spread("cold start, first token:", cold, "s", 4);
  bench::print_spread("after a preheat, first token:", warm, "s", 4);
  bench::print_spread("the preheat itself:", preheat_runs, "s", 4);
  bench::print_spread("ratio first token (preheated / cold):", ratios, "", 4);

  shutdown_resident_worker();
  curl_global_cleanup();
  return 0;
}
