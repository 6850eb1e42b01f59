// Shared by the loopback HTTP benchmarks (bench/http, bench/https): wrk runs,
// CPU time of this process and of nginx's process tree, a throw-away nginx,
// and the min / median / max print of per-round ratios (ours / nginx).
#pragma once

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

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/run_tool.h"
#include "server/http/server.h"
#include "spread.h"

namespace norvix::bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Our server in this process on 127.0.0.1 at a free port: `serve(listener,
// signal)` runs with its accept loop on one thread until this is destroyed.
// port() is 0 when binding failed (the error is printed).
class LoopbackBenchServer {
 public:
  template <class Serve>
  explicit LoopbackBenchServer(Serve serve) {
    auto listener = norvix::TcpListener::bind(ioc_, "127.0.0.1", 0);
    if (!listener) {
      std::fprintf(stderr, "bind: %s\n", listener.error().c_str());
      return;
    }
    port_ = listener->port();
    auto [trigger, signal] = norvix::make_shutdown_signal();
    trigger_.emplace(std::move(trigger));
    asio::co_spawn(ioc_, serve(std::move(*listener), std::move(signal)), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~LoopbackBenchServer() {
    trigger_.reset();  // fires the stop
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context ioc_;
  std::optional<norvix::ShutdownTrigger> trigger_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

inline std::uint16_t free_port() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

struct WrkRun {
  double rate = 0;          // requests per second
  double requests = 0;      // requests completed in the run
};

// wrk's "Requests/sec:" figure and request count for GET `url` with 64
// connections, or nullopt when wrk failed. `header` (e.g. "Connection: close")
// is sent with every request when given.
inline std::optional<WrkRun> run_wrk(const std::string& url, int seconds, int threads,
                                     const std::string& header = {}) {
  std::vector<std::string> argv = {"wrk", "-t" + std::to_string(threads), "-c64", "-d" + std::to_string(seconds) + "s"};
  if (!header.empty()) argv.insert(argv.end(), {"-H", header});
  argv.push_back(url);
  auto out = norvix::platform::run_tool(argv, std::chrono::seconds(seconds + 30));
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
inline double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// CPU seconds used so far by `pid` and by its child processes that still run
// (nginx's workers), from /proc.
inline double process_tree_cpu_seconds(pid_t pid) {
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

// TLS for nginx's listener: certificate chain and key files.
struct NginxTls {
  fs::path chain;
  fs::path key;
};

// nginx in the foreground with a throw-away configuration answering "OK" to
// every GET (over TLS when `tls` is given); stopped by pid.
class Nginx {
 public:
  Nginx(const fs::path& dir, std::uint16_t port, int workers, const std::optional<NginxTls>& tls = std::nullopt) {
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
                        << "  server {\n    listen 127.0.0.1:" << port << (tls ? " ssl" : "") << ";\n";
    if (tls) {
      std::ofstream(conf, std::ios::app) << "    ssl_certificate " << tls->chain.string() << ";\n"
                                         << "    ssl_certificate_key " << tls->key.string() << ";\n"
                                         << "    ssl_protocols TLSv1.2 TLSv1.3;\n";
    }
    std::ofstream(conf, std::ios::app) << "    location / { return 200 \"OK\"; }\n  }\n}\n";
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

inline void print_spread(const char* what, const std::vector<Round>& rounds, double (*ratio)(const Round&)) {
  std::vector<double> ratios;
  for (const auto& r : rounds) ratios.push_back(ratio(r));
  const auto s = norvix::bench::spread_of(ratios);
  std::printf("%s (norvix / nginx): min %.2f  median %.2f  max %.2f\n", what, s.min, s.median, s.max);
}

// Rounds in which the two sides take turns, nginx first in even rounds and
// ours first in odd ones, so neither always runs on the machine the other has
// just warmed (or heated) and a burst of other load weighs on one round of
// both rather than on one side. Each round's rates and CPU seconds are
// printed as they come; nullopt when wrk failed.
inline std::optional<std::vector<Round>> run_rounds(const std::string& ours_url, const std::string& nginx_url,
                                                    pid_t nginx_pid, int seconds, int threads, int rounds,
                                                    const std::string& header = {}) {
  std::vector<Round> done;
  for (int i = 0; i < rounds; ++i) {
    Round r;
    std::optional<WrkRun> theirs, ours;
    const auto run_nginx = [&] {
      const double before = process_tree_cpu_seconds(nginx_pid);
      theirs = run_wrk(nginx_url, seconds, threads, header);
      r.nginx_cpu = process_tree_cpu_seconds(nginx_pid) - before;
    };
    const auto run_ours = [&] {
      const double before = own_cpu_seconds();
      ours = run_wrk(ours_url, seconds, threads, header);
      r.ours_cpu = own_cpu_seconds() - before;
    };
    if (i % 2 == 0) {
      run_nginx();
      run_ours();
    } else {
      run_ours();
      run_nginx();
    }
    if (!theirs || !ours || theirs->rate <= 0 || r.nginx_cpu <= 0 || r.ours_cpu <= 0) {
      std::fprintf(stderr, "wrk failed (ours %s, nginx %s)\n", ours ? "ok" : "failed", theirs ? "ok" : "failed");
      return std::nullopt;
    }
    r.ours = *ours;
    r.nginx = *theirs;
    std::printf("round %d: norvix %.0f req/s, %.0f req/CPU-s   nginx %.0f req/s, %.0f req/CPU-s\n", i + 1,
                r.ours.rate, r.ours.requests / r.ours_cpu, r.nginx.rate, r.nginx.requests / r.nginx_cpu);
    std::fflush(stdout);
    done.push_back(r);
  }
  return done;
}

// The two ratio lines of a set of rounds.
inline void print_ratios(const std::vector<Round>& rounds) {
  print_spread("req/s", rounds, [](const Round& r) { return r.ours.rate / r.nginx.rate; });
  print_spread("requests per CPU-second", rounds, [](const Round& r) {
    return (r.ours.requests / r.ours_cpu) / (r.nginx.requests / r.nginx_cpu);
  });
}

}  // namespace norvix::bench
