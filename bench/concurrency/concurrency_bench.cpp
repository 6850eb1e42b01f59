// Concurrent chat clients against the server in this process and against
// `python -m mlx_lm.server` from the test venv, both on 127.0.0.1 with the
// same generated model (one that never ends by itself, so every request runs
// to its limit): 1 and 8 clients, streamed and not. Rounds are interleaved
// (the two servers alternate which goes first); each prints total tokens per
// second and median request latency as ratios (ours / theirs), min / median /
// max over the rounds. Each client keeps one connection, as SDK clients do:
// it is opened before the clock starts and reused while the server keeps it
// alive (bench_http_client.h). mlx_lm.server answers HTTP/1.0 and closes it
// after every answer, so its clients connect again for each later request,
// within the clock; it listens with a queue of 5, and a connection not
// accepted within 100 ms is tried again rather than waiting out the kernel's
// one-second SYN retransmission. Both counts are printed for each side, and
// how our non-streamed requests were batched. Ours runs with 8 slots and a
// micro-batch of 8, or with its defaults (4 and 4) given --default-slots.
// Each configuration also prints the machine's one-minute load average before
// and after its rounds: the ratios move with what else the machine runs, so a
// figure is only quoted with its load. Asserts nothing. Run from the build folder.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_http_client.h"
#include "bench_python.h"
#include "bench_server.h"
#include "server/admission.h"

using namespace norvix;

namespace {

constexpr int kRounds = 15;  // the reference's rate swings from round to round: enough for a steady median
constexpr int kRequestsPerClient = 4;
constexpr int kMaxTokens = 64;
// The size in the name lets the load's memory check see a small model (the
// generated one is a few kilobytes; a name without a size is taken for 10 GB),
// so the bench also runs beside other memory use.
constexpr const char* kModelId = "bench/endless-0.5b";

struct Target {
  std::string url;
  bool ours = false;  // ours names the model; mlx_lm.server uses the one it loaded
};

std::string request_body(const Target& t, int client, int request, bool stream) {
  nlohmann::json message = {{"role", "user"},
                            {"content", "say the words " + std::to_string(client) + " " + std::to_string(request)}};
  nlohmann::json body = {{"messages", nlohmann::json::array({message})},
                         {"temperature", 0},
                         {"max_tokens", kMaxTokens},
                         {"stream", stream}};
  if (t.ours) body["model"] = kModelId;
  return body.dump();
}

struct Figures {
  double tokens_per_second = 0;
  double median_latency = 0;
  int connect_retries = 0;
  int reconnects = 0;
};

// `clients` threads, each sending its requests one after another on its own
// connection, opened before the clock starts.
// The one-minute load average, or -1 where /proc/loadavg cannot be read.
double load_average() {
  double one_minute = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one_minute) != 1) one_minute = -1;
    std::fclose(f);
  }
  return one_minute;
}

Figures run_clients(const Target& t, int clients, bool stream) {
  std::vector<std::vector<double>> latencies(clients);
  std::vector<int> retries(clients, 0);
  std::vector<std::unique_ptr<bench::KeptClient>> connections;
  for (int c = 0; c < clients; ++c) {
    connections.push_back(std::make_unique<bench::KeptClient>(t.url));
    connections.back()->open();
  }
  std::vector<std::thread> threads;
  const auto start = bench::now_ns();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int r = 0; r < kRequestsPerClient; ++r) {
        const auto call = connections[c]->post(request_body(t, c, r, stream));
        if (call.status != 200) {
          std::fprintf(stderr, "%s: status %ld %s\n", t.url.c_str(), call.status, call.body.substr(0, 300).c_str());
          std::exit(1);
        }
        latencies[c].push_back(call.seconds);
        retries[c] += call.connect_retries;
      }
    });
  }
  for (auto& th : threads) th.join();
  const double wall = bench::seconds_since(start);
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  int retried = 0;
  for (int r : retries) retried += r;
  int reconnected = 0;
  for (const auto& c : connections) reconnected += c->reconnects;
  return {static_cast<double>(clients) * kRequestsPerClient * kMaxTokens / wall, bench::median(all), retried,
          reconnected};
}

}  // namespace

int main(int argc, char** argv) {
  // --default-slots: our server keeps its default 4 slots and micro-batch of 4.
  const bool default_slots = argc > 1 && std::string(argv[1]) == "--default-slots";
  const auto model = bench::endless_model();
  bench::set_worker_environment();
  if (!default_slots) {
    setenv("OLLAMA_NUM_PARALLEL", "8", 1);
    setenv("VESMAR_LEGACY_NONSTREAM_MICROBATCH_MAX_SIZE", "8", 1);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto server = std::make_unique<bench::InProcessServer>(
      kModelId, model, (std::filesystem::current_path() / "bench-concurrency-data").string());
  const Target ours{server->chat_url(), true};

  auto reference = bench::start_mlx_lm_server(model);
  const Target theirs{reference.chat_url, false};

  struct Config {
    int clients;
    bool stream;
  };
  const Config configs[] = {{1, false}, {1, true}, {3, false}, {8, false}, {8, true}};
  for (const auto& c : configs) {  // warm-up: our worker loads the model
    run_clients(ours, c.clients, c.stream);
    run_clients(theirs, c.clients, c.stream);
  }
  for (const auto& c : configs) {
    std::vector<double> tps_ratio, latency_ratio;
    Figures sum_ours, sum_theirs;
    auto& batching = legacy_concurrency_stats();
    const auto batches_before = batching.legacy_microbatch_batches.load();
    const auto rows_before = batching.legacy_microbatch_rows_total.load();
    const auto singles_before = batching.legacy_microbatch_single_rows.load();
    const double load_before = load_average();
    for (int round = 0; round < kRounds; ++round) {
      Figures a, b;
      if (round % 2 == 0) {
        a = run_clients(ours, c.clients, c.stream);
        b = run_clients(theirs, c.clients, c.stream);
      } else {
        b = run_clients(theirs, c.clients, c.stream);
        a = run_clients(ours, c.clients, c.stream);
      }
      tps_ratio.push_back(a.tokens_per_second / b.tokens_per_second);
      latency_ratio.push_back(a.median_latency / b.median_latency);
      sum_ours.tokens_per_second += a.tokens_per_second / kRounds;
      sum_ours.median_latency += a.median_latency / kRounds;
      sum_theirs.tokens_per_second += b.tokens_per_second / kRounds;
      sum_theirs.median_latency += b.median_latency / kRounds;
      sum_ours.connect_retries += a.connect_retries;
      sum_theirs.connect_retries += b.connect_retries;
      sum_ours.reconnects += a.reconnects;
      sum_theirs.reconnects += b.reconnects;
    }
    const auto t = bench::spread_of(tps_ratio);
    const auto l = bench::spread_of(latency_ratio);
    std::printf("%d client%s, %s: ours %.0f tok/s, median %.1f ms; mlx_lm.server %.0f tok/s, median %.1f ms\n",
                c.clients, c.clients == 1 ? "" : "s", c.stream ? "streamed" : "not streamed",
                sum_ours.tokens_per_second, sum_ours.median_latency * 1e3, sum_theirs.tokens_per_second,
                sum_theirs.median_latency * 1e3);
    std::printf("  tok/s ratio (ours / theirs) min/median/max %.2f / %.2f / %.2f; latency ratio %.2f / %.2f / %.2f\n",
                t.min, t.median, t.max, l.min, l.median, l.max);
    std::printf("  machine load (1 min) %.2f before, %.2f after\n", load_before, load_average());
    std::printf("  connections opened within the clock: ours %d, mlx_lm.server %d; retried: ours %d, mlx_lm.server %d\n",
                sum_ours.reconnects, sum_theirs.reconnects, sum_ours.connect_retries, sum_theirs.connect_retries);
    // How our non-streamed requests were batched: rows per worker exchange.
    const auto batches = batching.legacy_microbatch_batches.load() - batches_before;
    if (batches > 0) {
      std::printf("  ours: %llu micro-batches, %.2f rows each, %llu run alone\n",
                  static_cast<unsigned long long>(batches),
                  static_cast<double>(batching.legacy_microbatch_rows_total.load() - rows_before) /
                      static_cast<double>(batches),
                  static_cast<unsigned long long>(batching.legacy_microbatch_single_rows.load() - singles_before));
    }
    std::fflush(stdout);
  }

  reference.child->terminate();
  curl_global_cleanup();
  return 0;
}
