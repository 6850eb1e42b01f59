// What a large request body costs the server's other connections: the
// longest wait of eight keep-alive neighbours asking GET /health over and
// over while a large chat body is read, parsed and refused (no model is
// served, so the answer is an error once the body has been worked through),
// against their longest wait over the same time without it, in the same run.
// Rounds alternate which side goes first. Prints the large request's time and
// min / median / max of the per-round ratios (with / without).
//
//   bench_large_body [rounds] [MiB]   (defaults 5 and 26)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../spread.h"
#include "bench_server.h"
#include "support/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace norvix;

constexpr std::size_t kNeighbours = 8;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The neighbours ask until `busy` returns; answers the longest single wait of any of them.
template <class Busy>
Clock::duration longest_neighbour_wait(std::vector<std::unique_ptr<test::HttpConnection>>& neighbours, Busy busy) {
  std::atomic<bool> asking = true;
  std::vector<Clock::duration> longest(neighbours.size());
  std::vector<std::thread> askers;
  const auto request = test::build_request("GET", "/health");
  for (std::size_t i = 0; i < neighbours.size(); ++i) {
    askers.emplace_back([&, i] {
      while (asking) {
        const auto start = Clock::now();
        neighbours[i]->send(request);
        if (neighbours[i]->read_reply().status != 200) std::exit(1);
        longest[i] = std::max(longest[i], Clock::now() - start);
      }
    });
  }
  busy();
  asking = false;
  for (auto& asker : askers) asker.join();
  return *std::max_element(longest.begin(), longest.end());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::size_t mib = argc > 2 ? std::max(1, std::atoi(argv[2])) : 26;
  const auto data_dir = std::filesystem::temp_directory_path() / ("norvix-bench-large-" + std::to_string(::getpid()));
  bench::InProcessServer server("", "", data_dir.string());
  const auto port = static_cast<std::uint16_t>(std::stoi(server.base_url().substr(server.base_url().rfind(':') + 1)));

  const std::string body = R"({"model":"absent","messages":[{"role":"user","content":")" + std::string(mib << 20, 'a') +
                           R"("}]})";
  const auto request = test::build_request("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                                           std::string_view(body));
  std::vector<std::unique_ptr<test::HttpConnection>> neighbours;
  for (std::size_t i = 0; i < kNeighbours; ++i) neighbours.push_back(std::make_unique<test::HttpConnection>(port));

  std::vector<double> ratios, large_ms, with_ms, without_ms;
  for (int round = 0; round < rounds; ++round) {
    Clock::duration took{};
    Clock::duration with{}, without{};
    auto large_side = [&] {
      with = longest_neighbour_wait(neighbours, [&] {
        test::HttpConnection large(port);
        const auto start = Clock::now();
        large.send(request);
        const auto status = large.read_reply().status;
        took = Clock::now() - start;
        if (status < 400) std::exit(1);
      });
    };
    auto quiet_side = [&] {
      const auto span = took.count() > 0 ? took : std::chrono::milliseconds(500);
      without = longest_neighbour_wait(neighbours, [&] { std::this_thread::sleep_for(span); });
    };
    if (round % 2 == 0) {
      large_side();
      quiet_side();
    } else {
      if (took.count() == 0) large_side();  // the first odd round learns the span
      quiet_side();
      large_side();
    }
    large_ms.push_back(ms(took));
    with_ms.push_back(ms(with));
    without_ms.push_back(ms(without));
    ratios.push_back(ms(with) / std::max(ms(without), 1e-3));
  }
  std::filesystem::remove_all(data_dir);
  std::printf("large chat body of %zu MiB, %zu neighbours on GET /health, %d rounds, %u cores\n", mib, kNeighbours,
              rounds, std::thread::hardware_concurrency());
  bench::print_spread("large request, first byte to answer", large_ms, "ms", 1);
  bench::print_spread("neighbour's longest wait, with it", with_ms, "ms", 2);
  bench::print_spread("neighbour's longest wait, without it", without_ms, "ms", 2);
  bench::print_spread("ratio (with / without)", ratios, "", 1);
  return 0;
}
