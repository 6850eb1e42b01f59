// GET /health throughput against Debian's nginx answering a 2-byte body on the
// same loopback interface, in the same run: wrk with 64 keep-alive connections
// for a few seconds each, the two sides taking turns. Per round it records
// both rates and the CPU time each server spent, and prints min / median / max
// of the ratios (ours / nginx) of requests per second and of requests per
// CPU-second.
//
//   bench_http [seconds] [threads] [rounds]   (defaults 3, 4 and 5; wrk and
//   nginx use `threads`; the server takes half the cores, at most 4, for its
//   connections)
#include <signal.h>
#include <sys/resource.h>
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

#include "../spread.h"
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

struct WrkRun {
  double rate = 0;          // requests per second
  double requests = 0;      // requests completed in the run
};

// wrk's "Requests/sec:" figure and request count, or nullopt when wrk failed.
std::optional<WrkRun> run_wrk(std::uint16_t port, int seconds, int threads) {
  auto out = norvix::platform::run_tool({"wrk", "-t" + std::to_string(threads), "-c64",
                                         "-d" + std::to_string(seconds) + "s",
                                         "http://127.0.0.1:" + std::to_string(port) + "/health"},
                                        std::chrono::seconds(seconds + 30));
  if (!out || out->exit_code != 0) return std::nullopt;
  const auto& text = out->output;
  auto rate_at = text.find("Requests/sec:");
  auto count_at = text.find(" requests in ");
  if (rate_at == std::string::npos || count_at == std::string::npos) return std::nullopt;
  auto count_start = text.find_last_not_of("0123456789", count_at - 1);
  count_start = count_start == std::string::npos ? 0 : count_start + 1;
  return WrkRun{std::strtod(text.c_str() + rate_at + 13, nullptr), std::strtod(text.c_str() + count_start, nullptr)};
}

// CPU seconds (user + system) this process has used so far.
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// CPU seconds used so far by `pid` and by its child processes that still run
// (nginx's workers), from /proc.
double process_tree_cpu_seconds(pid_t pid) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // Fields after the command name, which is in parentheses: state ppid ... utime(14) stime(15).
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> fields;
    std::string rest = stat.substr(close + 2);
    for (std::size_t at = 0; at < rest.size();) {
      auto sp = rest.find(' ', at);
      fields.push_back(rest.substr(at, sp - at));
      if (sp == std::string::npos) break;
      at = sp + 1;
    }
    if (fields.size() < 13) continue;
    const pid_t self = static_cast<pid_t>(std::atol(name.c_str()));
    const pid_t parent = static_cast<pid_t>(std::atol(fields[1].c_str()));
    if (self != pid && parent != pid) continue;
    total += (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / tick;
  }
  return total;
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
  pid_t pid() const { return pid_; }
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

struct Round {
  WrkRun ours, nginx;
  double ours_cpu = 0, nginx_cpu = 0;
};

void print_spread(const char* what, const std::vector<Round>& rounds, double (*ratio)(const Round&)) {
  std::vector<double> ratios;
  for (const auto& r : rounds) ratios.push_back(ratio(r));
  const auto s = norvix::bench::spread_of(ratios);
  std::printf("%s (norvix / nginx): min %.2f  median %.2f  max %.2f\n", what, s.min, s.median, s.max);
}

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
  asio::io_context ioc;
  auto listener = norvix::TcpListener::bind(ioc, "127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "bind: %s\n", listener.error().c_str());
    return 1;
  }
  const auto ours_port = listener->port();
  auto [trigger, signal] = norvix::make_shutdown_signal();
  asio::co_spawn(ioc, norvix::start_openai_server(std::move(*listener), {}, std::move(signal)), asio::detached);
  std::thread accept_thread([&ioc] { ioc.run(); });

  // The sides take turns, so a burst of other load on the machine weighs on
  // one round of both rather than on one side.
  std::vector<Round> done;
  bool failed = false;
  {
    const auto nginx_port = free_port();
    Nginx nginx(dir, nginx_port, threads);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < rounds && !failed; ++i) {
      Round r;
      const double nginx_before = process_tree_cpu_seconds(nginx.pid());
      auto theirs = run_wrk(nginx_port, seconds, threads);
      r.nginx_cpu = process_tree_cpu_seconds(nginx.pid()) - nginx_before;
      const double ours_before = own_cpu_seconds();
      auto ours = run_wrk(ours_port, seconds, threads);
      r.ours_cpu = own_cpu_seconds() - ours_before;
      if (!theirs || !ours || theirs->rate <= 0 || r.nginx_cpu <= 0 || r.ours_cpu <= 0) {
        std::fprintf(stderr, "wrk failed (ours %s, nginx %s)\n", ours ? "ok" : "failed", theirs ? "ok" : "failed");
        failed = true;
        break;
      }
      r.ours = *ours;
      r.nginx = *theirs;
      std::printf("round %d: norvix %.0f req/s, %.0f req/CPU-s   nginx %.0f req/s, %.0f req/CPU-s\n", i + 1,
                  r.ours.rate, r.ours.requests / r.ours_cpu, r.nginx.rate, r.nginx.requests / r.nginx_cpu);
      std::fflush(stdout);
      done.push_back(r);
    }
  }

  trigger.fire();
  accept_thread.join();
  fs::remove_all(dir);
  if (failed) return 1;

  std::printf("GET /health, wrk -t%d -c64, %d s per run, %d rounds, %d nginx workers, %u cores\n", threads, seconds,
              rounds, threads, std::thread::hardware_concurrency());
  print_spread("req/s", done, [](const Round& r) { return r.ours.rate / r.nginx.rate; });
  print_spread("requests per CPU-second", done, [](const Round& r) {
    return (r.ours.requests / r.ours_cpu) / (r.nginx.requests / r.nginx_cpu);
  });
  return 0;
}
