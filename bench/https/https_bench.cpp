// GET /health over TLS against Debian's nginx with TLS on the same loopback
// interface and the same P-256 certificate, in the same run: wrk with 64
// keep-alive connections, then with one connection per request (every request
// says "Connection: close", so each pays a full handshake). The sides take
// turns, alternating which goes first; per mode it prints each round's rates
// and CPU time and min / median / max of the ratios (ours / nginx) of requests
// per second and of requests per CPU-second.
//
//   bench_https [seconds] [threads] [rounds]   (defaults 3, 4 and 5; wrk and
//   nginx use `threads`; the server takes half the cores, at most 4, for its
//   connections)
#include <fstream>
#include <sstream>
#include <thread>

#include "../loopback_wrk.h"
#include "server/api_server.h"
#include "server/http/tls_server.h"

namespace {

namespace fs = std::filesystem;
using namespace norvix::bench;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A self-signed P-256 certificate for localhost made with openssl.
bool make_certificate(const fs::path& chain, const fs::path& key) {
  auto out = norvix::platform::run_tool(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       key.string(), "-out", chain.string(), "-days", "2", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=DNS:localhost,IP:127.0.0.1"},
      std::chrono::seconds(30));
  return out && out->exit_code == 0;
}

struct Mode {
  const char* name;
  const char* header;
};
constexpr Mode kModes[] = {{"keep-alive", ""}, {"one connection per request", "Connection: close"}};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  for (const char* tool : {"wrk", "nginx", "openssl"}) {
    if (!norvix::platform::find_on_path(tool)) {
      std::fprintf(stderr, "bench_https needs wrk, nginx and openssl (scripts/setup.sh installs them)\n");
      return 1;
    }
  }
  const auto dir = fs::temp_directory_path() / ("norvix-bench-https-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const NginxTls tls{dir / "fullchain.pem", dir / "privkey.pem"};
  if (!make_certificate(tls.chain, tls.key)) {
    std::fprintf(stderr, "openssl could not make the certificate\n");
    return 1;
  }
  auto slot = norvix::TlsContextSlot::create(read_text(tls.chain), read_text(tls.key));
  if (!slot) {
    std::fprintf(stderr, "TLS context: %s\n", slot.error().c_str());
    return 1;
  }

  // Our server, in this process: the API's routes and layers over TLS.
  auto service = std::make_shared<const norvix::HttpService>(norvix::build_router(norvix::build_server_state({})));
  auto ours = std::make_unique<LoopbackBenchServer>(
      [&](norvix::TcpListener listener, norvix::ShutdownSignal signal) {
        return norvix::serve_https(std::move(listener), service, *slot, std::move(signal));
      });
  const auto ours_port = ours->port();
  if (ours_port == 0) return 1;

  std::vector<std::pair<const Mode*, std::vector<Round>>> results;
  bool failed = false;
  {
    const auto nginx_port = free_port();
    Nginx nginx(dir, nginx_port, threads, tls);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const auto& mode : kModes) {
      std::printf("%s:\n", mode.name);
      auto done = run_rounds("https://127.0.0.1:" + std::to_string(ours_port) + "/health",
                             "https://127.0.0.1:" + std::to_string(nginx_port) + "/health", nginx.pid(), seconds,
                             threads, rounds, mode.header);
      if (!done) {
        failed = true;
        break;
      }
      results.emplace_back(&mode, std::move(*done));
    }
  }

  ours.reset();
  fs::remove_all(dir);
  if (failed) return 1;

  std::printf("GET /health over TLS (P-256), wrk -t%d -c64, %d s per run, %d rounds, %d nginx workers, %u cores\n",
              threads, seconds, rounds, threads, std::thread::hardware_concurrency());
  for (const auto& [mode, done] : results) {
    std::printf("%s:\n", mode->name);
    print_ratios(done);
  }
  return 0;
}
