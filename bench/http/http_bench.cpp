// GET /health throughput against Debian's nginx answering a 2-byte body on the
// same loopback interface, in the same run: wrk with 64 keep-alive connections
// for a few seconds each, the two sides taking turns (nginx first in even
// rounds, ours first in odd ones). Per round it records both rates and the CPU
// time each server spent, and prints min / median / max of the ratios (ours /
// nginx) of requests per second and of requests per CPU-second.
//
//   bench_http [seconds] [threads] [rounds]   (defaults 3, 4 and 5; wrk and
//   nginx use `threads`; the server takes half the cores, at most 4, for its
//   connections)
#include <thread>

#include "../loopback_wrk.h"
#include "server/api_server.h"

namespace {

namespace fs = std::filesystem;
using namespace norvix::bench;

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  if (!norvix::platform::find_on_path("wrk") || !norvix::platform::find_on_path("nginx")) {
    std::fprintf(stderr, "bench_http needs wrk and nginx (scripts/setup.sh installs them)\n");
    return 1;
  }
  const auto dir = fs::temp_directory_path() / ("norvix-bench-http-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // Our server, in this process.
  auto ours = std::make_unique<LoopbackBenchServer>([](norvix::TcpListener listener, norvix::ShutdownSignal signal) {
    return norvix::start_openai_server(std::move(listener), {}, std::move(signal));
  });
  const auto ours_port = ours->port();
  if (ours_port == 0) return 1;

  std::optional<std::vector<Round>> done;
  {
    const auto nginx_port = free_port();
    Nginx nginx(dir, nginx_port, threads);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    done = run_rounds("http://127.0.0.1:" + std::to_string(ours_port) + "/health",
                      "http://127.0.0.1:" + std::to_string(nginx_port) + "/health", nginx.pid(), seconds, threads,
                      rounds);
  }

  ours.reset();
  fs::remove_all(dir);
  if (!done) return 1;

  std::printf("GET /health, wrk -t%d -c64, %d s per run, %d rounds, %d nginx workers, %u cores\n", threads, seconds,
              rounds, threads, std::thread::hardware_concurrency());
  print_ratios(*done);
  return 0;
}
