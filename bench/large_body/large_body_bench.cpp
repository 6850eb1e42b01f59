// What large request bodies cost the server's other connections, against the
// same neighbours over the same time without them, in the same run. Rounds
// alternate which side goes first; each part prints min / median / max of the
// per-round ratios (with / without).
//
// 1. One large chat body (no model is served, so the answer is an error once
//    the body has been worked through), as one long text and as many short
//    messages: the longest wait of eight keep-alive neighbours asking
//    GET /health over and over.
// 2. A crowd of 1 MiB chat bodies sent at once: the latency of neighbours
//    that need the key check, the store or the key routes (GET /v1/models,
//    GET /api/v1/keys, a small chat refused for its unknown model), median
//    and 99th percentile.
//
//   bench_large_body [rounds] [MiB] [crowd]   (defaults 5, 26 and 50)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "../spread.h"
#include "auth/auth_manager.h"
#include "server/api_server.h"
#include "server/local_server_runner.h"
#include "storage/app_store.h"
#include "support/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace norvix;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kNeighbours = 8;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_large_body: %s\n", what.c_str());
  std::exit(1);
}

// The local server with one full-access key, on a free loopback port.
struct Server {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("norvix-bench-large-" + std::to_string(::getpid()));
  std::shared_ptr<LocalServerState> state;
  std::string secret;
  std::uint16_t port = 0;

  Server() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto store = open_app_store(dir.string());
    if (!store) fail("store: " + store.error().to_string());
    auto manager = std::make_shared<AuthManager>(*store);
    if (!manager->load_key_state().ok()) fail("key state");
    GenerateKeyParams p;
    p.name = "bench";
    p.permissions = {KeyPermission::FullAccess};
    p.rate_limit = 1'000'000'000;
    auto key = manager->generate_key(p);
    if (!key) fail("key");
    secret = key->secret;
    state = new_local_server_state(manager, *store, nullptr, nullptr);
    const auto free = [] {
      boost::asio::io_context ioc;
      auto probe = TcpListener::bind(ioc, "127.0.0.1", 0);
      if (!probe) fail("no free port");
      return probe->port();
    }();
    state->restore_listen("127.0.0.1", free);
    if (!state->start().ok()) fail("server did not start");
    port = state->status().port;
  }
  ~Server() {
    state->stop();
    std::filesystem::remove_all(dir);
  }
};

// Neighbours ask `requests` (round robin, each on its own keep-alive
// connection) until `busy` returns; answers every latency per request kind.
template <class Busy>
std::vector<std::vector<double>> neighbour_latencies(std::uint16_t port, const std::vector<std::string>& requests,
                                                     const std::vector<int>& statuses, Busy busy) {
  std::atomic<bool> asking = true;
  std::vector<std::vector<std::vector<double>>> seen(kNeighbours, std::vector<std::vector<double>>(requests.size()));
  std::vector<std::thread> askers;
  for (std::size_t i = 0; i < kNeighbours; ++i) {
    askers.emplace_back([&, i] {
      test::HttpConnection conn(port);
      for (std::size_t n = i; asking; ++n) {
        const auto kind = n % requests.size();
        const auto start = Clock::now();
        conn.send(requests[kind]);
        const auto status = conn.read_reply().status;
        if (status != statuses[kind]) fail("neighbour answered " + std::to_string(status));
        seen[i][kind].push_back(ms(Clock::now() - start));
      }
    });
  }
  busy();
  asking = false;
  for (auto& asker : askers) asker.join();
  std::vector<std::vector<double>> all(requests.size());
  for (const auto& one : seen) {
    for (std::size_t k = 0; k < one.size(); ++k) all[k].insert(all[k].end(), one[k].begin(), one[k].end());
  }
  return all;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double longest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// Runs `rounds` rounds of `load` against the quiet side over the same span,
// alternating which goes first; `record` gets the neighbours' latencies of
// both sides and the load's span.
void alternate(int rounds, const std::function<Clock::duration()>& load,
               const std::function<std::vector<std::vector<double>>(const std::function<void()>&)>& watch,
               const std::function<void(const std::vector<std::vector<double>>&,
                                        const std::vector<std::vector<double>>&, double)>& record) {
  Clock::duration took{};
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::vector<double>> with, without;
    auto loaded = [&] { with = watch([&] { took = load(); }); };
    auto quiet = [&] {
      const auto span = took.count() > 0 ? took : std::chrono::milliseconds(500);
      without = watch([&] { std::this_thread::sleep_for(span); });
    };
    if (round % 2 == 0) {
      loaded();
      quiet();
    } else {
      if (took.count() == 0) loaded();  // the first odd round learns the span
      quiet();
      loaded();
    }
    record(with, without, ms(took));
  }
}

std::string chat_body(std::size_t bytes, bool short_messages) {
  if (!short_messages) {
    return R"({"model":"absent","messages":[{"role":"user","content":")" + std::string(bytes, 'a') + R"("}]})";
  }
  const std::string one = R"({"role":"user","content":"a short message"},)";
  std::string body = R"({"model":"absent","messages":[)";
  body.reserve(bytes + 64);
  while (body.size() < bytes) body += one;
  body.back() = ']';
  return body + "}";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::size_t mib = argc > 2 ? std::max(1, std::atoi(argv[2])) : 26;
  const std::size_t crowd = argc > 3 ? std::max(1, std::atoi(argv[3])) : 50;
  Server server;
  const auto port = server.port;
  const Headers json = {{"Content-Type", "application/json"}};
  const Headers keyed_json = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + server.secret}};
  const Headers keyed = {{"Authorization", "Bearer " + server.secret}};
  std::printf("%d rounds, %zu neighbours, %u cores\n", rounds, kNeighbours, std::thread::hardware_concurrency());

  // 1. One large body.
  const std::vector<std::string> health = {test::build_request("GET", "/health")};
  for (const bool short_messages : {false, true}) {
    const auto body = chat_body(mib << 20, short_messages);
    const auto request = test::build_request("POST", "/v1/chat/completions", keyed_json, std::string_view(body));
    std::vector<double> ratios, large_ms, with_ms, without_ms;
    alternate(
        rounds,
        [&] {
          test::HttpConnection large(port);
          const auto start = Clock::now();
          large.send(request);
          if (large.read_reply().status < 400) fail("the large chat was answered 2xx");
          return Clock::now() - start;
        },
        [&](const std::function<void()>& busy) { return neighbour_latencies(port, health, {200}, busy); },
        [&](const auto& with, const auto& without, double took) {
          large_ms.push_back(took);
          with_ms.push_back(longest(with[0]));
          without_ms.push_back(longest(without[0]));
          ratios.push_back(with_ms.back() / std::max(without_ms.back(), 1e-3));
        });
    std::printf("\none large chat body of %zu MiB, %s; neighbours on GET /health\n", mib,
                short_messages ? "many short messages" : "one long text");
    bench::print_spread("large request, first byte to answer", large_ms, "ms", 1);
    bench::print_spread("neighbour's longest wait, with it", with_ms, "ms", 2);
    bench::print_spread("neighbour's longest wait, without it", without_ms, "ms", 2);
    bench::print_spread("ratio (with / without)", ratios, "", 1);
  }

  // 2. A crowd of 1 MiB bodies at once.
  const auto crowd_body = chat_body(1u << 20, false);
  const auto crowd_request =
      test::build_request("POST", "/v1/chat/completions", keyed_json, std::string_view(crowd_body));
  const std::string small_chat = R"({"model":"absent","messages":[{"role":"user","content":"hi"}]})";
  const char* names[] = {"GET /v1/models", "GET /api/v1/keys", "small chat (key check)"};
  const std::vector<std::string> short_work = {
      test::build_request("GET", "/v1/models", keyed),
      test::build_request("GET", "/api/v1/keys", keyed),
      test::build_request("POST", "/v1/chat/completions", keyed_json, std::string_view(small_chat)),
  };
  const std::vector<int> statuses = {200, 200, 404};
  std::vector<double> crowd_ms;
  std::vector<std::vector<double>> median_ratio(short_work.size()), p99_ratio(short_work.size()),
      p99_with(short_work.size()), p99_without(short_work.size());
  alternate(
      rounds,
      [&] {
        std::vector<std::unique_ptr<test::HttpConnection>> conns;
        for (std::size_t i = 0; i < crowd; ++i) conns.push_back(std::make_unique<test::HttpConnection>(port));
        const auto start = Clock::now();
        std::vector<std::thread> senders;
        for (auto& conn : conns) {
          senders.emplace_back([&conn, &crowd_request] {
            conn->send(crowd_request);
            if (conn->read_reply().status < 400) fail("a crowd chat was answered 2xx");
          });
        }
        for (auto& s : senders) s.join();
        return Clock::now() - start;
      },
      [&](const std::function<void()>& busy) { return neighbour_latencies(port, short_work, statuses, busy); },
      [&](const auto& with, const auto& without, double took) {
        crowd_ms.push_back(took);
        for (std::size_t k = 0; k < short_work.size(); ++k) {
          median_ratio[k].push_back(percentile(with[k], 0.5) / std::max(percentile(without[k], 0.5), 1e-3));
          p99_with[k].push_back(percentile(with[k], 0.99));
          p99_without[k].push_back(percentile(without[k], 0.99));
          p99_ratio[k].push_back(p99_with[k].back() / std::max(p99_without[k].back(), 1e-3));
        }
      });
  std::printf("\n%zu chat bodies of 1 MiB at once; neighbours on the key check, the store and the key routes\n",
              crowd);
  bench::print_spread("crowd, first byte to last answer", crowd_ms, "ms", 1);
  for (std::size_t k = 0; k < short_work.size(); ++k) {
    std::printf("%s\n", names[k]);
    bench::print_spread("  p99, with the crowd", p99_with[k], "ms", 2);
    bench::print_spread("  p99, without it", p99_without[k], "ms", 2);
    bench::print_spread("  ratio of medians (with / without)", median_ratio[k], "", 1);
    bench::print_spread("  ratio of p99s (with / without)", p99_ratio[k], "", 1);
  }
  return 0;
}
