// GET /health throughput against Debian's nginx answering a 2-byte body on the
// same loopback interface, in the same run: wrk with 64 keep-alive connections
// for a few seconds each. Prints both rates and the ratio (ours / nginx).
//
//   bench_http [seconds] [nginx workers]   (defaults 3 and 4; the server takes
//   half the cores, at most 4, for its connections)
//
// Two interleaved rounds per side; the better rate of each is reported.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/run_tool.h"
#include "server/api_server.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::uint16_t free_port() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// wrk's "Requests/sec:" figure, or nullopt when wrk failed.
std::optional<double> wrk_rate(std::uint16_t port, int seconds, int threads) {
  auto out = norvix::platform::run_tool({"wrk", "-t" + std::to_string(threads), "-c64",
                                         "-d" + std::to_string(seconds) + "s",
                                         "http://127.0.0.1:" + std::to_string(port) + "/health"},
                                        std::chrono::seconds(seconds + 30));
  if (!out || out->exit_code != 0) return std::nullopt;
  auto at = out->output.find("Requests/sec:");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(out->output.c_str() + at + 13, nullptr);
}

// nginx in the foreground with a throw-away configuration; stopped by pid.
class Nginx {
 public:
  Nginx(const fs::path& dir, std::uint16_t port, int workers) {
    fs::create_directories(dir / "logs");
    const auto conf = dir / "nginx.conf";
    std::ofstream(conf) << "daemon off;\nworker_processes " << workers << ";\npid " << (dir / "nginx.pid").string()
                        << ";\nerror_log " << (dir / "logs/error.log").string()
                        << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                        << "  client_body_temp_path " << (dir / "body").string() << ";\n"
                        << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
                        << "  fastcgi_temp_path " << (dir / "fcgi").string() << ";\n"
                        << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
                        << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
                        << "  server {\n    listen 127.0.0.1:" << port << ";\n"
                        << "    location / { return 200 \"OK\"; }\n  }\n}\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const std::string conf_s = conf.string();
      const std::string prefix = dir.string() + "/";
      ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", conf_s.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  if (!norvix::platform::find_on_path("wrk") || !norvix::platform::find_on_path("nginx")) {
    std::fprintf(stderr, "bench_http needs wrk and nginx (scripts/setup.sh installs them)\n");
    return 1;
  }
  const auto dir = fs::temp_directory_path() / ("norvix-bench-http-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // Our server, in this process.
  asio::io_context ioc;
  auto listener = norvix::TcpListener::bind(ioc, "127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "bind: %s\n", listener.error().c_str());
    return 1;
  }
  const auto ours_port = listener->port();
  auto [trigger, signal] = norvix::make_shutdown_signal();
  asio::co_spawn(ioc, norvix::start_openai_server(std::move(*listener), {}, std::move(signal)), asio::detached);
  std::vector<std::thread> pool;
  pool.emplace_back([&ioc] { ioc.run(); });  // the accept loop

  // Two interleaved rounds, the better rate of each kept, so a burst of other
  // load on the machine weighs on both sides alike.
  const auto nginx_port = free_port();
  std::optional<double> nginx_rate, ours_rate;
  auto keep_best = [](std::optional<double>& best, std::optional<double> r) {
    if (r && (!best || *r > *best)) best = r;
  };
  {
    Nginx nginx(dir, nginx_port, threads);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int round = 0; round < 2; ++round) {
      keep_best(nginx_rate, wrk_rate(nginx_port, seconds, threads));
      keep_best(ours_rate, wrk_rate(ours_port, seconds, threads));
    }
  }

  trigger.fire();
  for (auto& t : pool) t.join();
  fs::remove_all(dir);

  if (!ours_rate || !nginx_rate || *nginx_rate <= 0) {
    std::fprintf(stderr, "wrk failed (ours %s, nginx %s)\n", ours_rate ? "ok" : "failed",
                 nginx_rate ? "ok" : "failed");
    return 1;
  }
  std::printf("GET /health, 64 keep-alive connections, %d s, %d nginx workers, %u cores\n", seconds, threads,
              std::thread::hardware_concurrency());
  std::printf("norvix: %.0f req/s\nnginx:  %.0f req/s\nratio (norvix / nginx): %.2f\n", *ours_rate, *nginx_rate,
              *ours_rate / *nginx_rate);
  return 0;
}
