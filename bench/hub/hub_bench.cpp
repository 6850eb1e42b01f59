// A split GGUF repository (three parts) planned and downloaded through the
// domain functions (revision, tree listing, file choice, size probes, the
// bundle transfer) against `curl` fetching the three part URLs in turn, from
// the same loopback Hub. Rounds alternate which side goes first; prints the
// min/median/max time of each side and of the per-round ratio ours / curl.
//
//   bench_hub [MiB per part] [rounds]   (defaults 64 and 5)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../../tests/support/loopback_server.h"
#include "../spread.h"
#include "planning/download_planning.h"
#include "downloads/transfers.h"
#include "endpoints/hub_endpoints.h"

// Both sides download the same three parts from one in-process SplitRepoHub, so the cost of
// serving weighs on each of them. time_curl and time_ours each return elapsed seconds or -1, and
// main drops the whole run on the first failure. They write below one per-process temporary folder
// that main deletes after every round, so no round finds files of an earlier one. The hub is built
// first, because the endpoints and part URLs both come from its base address.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kRepo = "org/split-GGUF";
constexpr const char* kSha = "0123456789abcdef0123456789abcdef01234567";

// The fixed zeros fit a single digit only: 2 gives "big-Q4_K_M-00002-of-00003.gguf".
std::string part_name(int n) { return "big-Q4_K_M-0000" + std::to_string(n) + "-of-00003.gguf"; }

// The few Hub routes planning asks for one repository, and its three parts
// (HEAD and GET with "Range: bytes=N-"). Each connection is closed after its answer.
class SplitRepoHub {
 public:
  // The port is known only once server_ exists, so base_ is put together in the body. No client
  // here is given the address before the constructor returns, so block_ and base_ are complete by
  // the first request.
  explicit SplitRepoHub(std::uint64_t part_size)
      : part_size_(part_size), block_(1 << 20), server_([this](int c) { serve(c); }) {
    for (std::size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    std::copy_n("GGUF", 4, block_.begin());  // each part opens like a GGUF file, as the transfer checks
    base_ = "http://127.0.0.1:" + std::to_string(server_.port());
  }
  const std::string& base() const { return base_; }
  std::string part_url(int n) const {
    return base_ + "/" + kRepo + "/resolve/" + kSha + "/" + part_name(n);
  }

 private:
  using Server = norvix::test::LoopbackServer;

  void serve(int c) {
    const auto req = Server::read_head(c);
    if (!req) return;
    const bool head = req->starts_with("HEAD ");
    // For "GET /x HTTP/1.1" the first space is at 3, so the path starts at 4 and runs to the space
    // at 6, giving "/x".
    const std::size_t path_at = req->find(' ') + 1;
    const std::string path = req->substr(path_at, req->find(' ', path_at) - path_at);
    const std::string api = std::string("/api/models/") + kRepo;
    if (path == api) return send_json(c, std::string(R"({"id":")") + kRepo + R"(","sha":")" + kSha + "\"}");
    if (path == api + "/tree/" + kSha + "?recursive=true") {
      std::string listing = "[";
      // Entries carry no size, so a client has to learn it from the Content-Length of a HEAD
      // answer.
      for (int n = 1; n <= 3; ++n) listing += (n > 1 ? "," : "") + std::string(R"({"type":"file","path":")") + part_name(n) + "\"}";
      return send_json(c, listing + "]");
    }
    for (int n = 1; n <= 3; ++n) {
      // Comparing whole URLs against part_url keeps the served paths and the ones handed to curl
      // from drifting apart.
      if (base_ + path == part_url(n)) return send_part(c, *req, head);
    }
    Server::send_all(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }

  static void send_json(int c, const std::string& body) {
    Server::send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  void send_part(int c, const std::string& req, bool head) {
    std::uint64_t start = 0;
    // The searched text is 13 characters long, and strtoull stops at the dash, so "Range:
    // bytes=1048576-" gives 1048576. Without the header the start stays 0 and the answer is a
    // plain 200.
    if (auto r = req.find("Range: bytes="); r != std::string::npos) start = std::strtoull(req.c_str() + r + 13, nullptr, 10);
    // Without this cap, an offset beyond the end would make the unsigned length below wrap around
    // to a huge number.
    start = std::min(start, part_size_);
    std::string answer = start > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) +
                                         "-" + std::to_string(part_size_ - 1) + "/" + std::to_string(part_size_) + "\r\n"
                                   : "HTTP/1.1 200 OK\r\n";
    answer += "Content-Length: " + std::to_string(part_size_ - start) + "\r\nConnection: close\r\n\r\n";
    if (!Server::send_all(c, answer) || head) return;
    for (std::uint64_t pos = start; pos < part_size_;) {
      // The body depends only on the absolute position, so a ranged answer matches the same
      // stretch of a full one. From 1500000 the offset is 451424 and the first piece is at most
      // 597152 bytes, up to the 2 MiB boundary; later pieces start at offset 0.
      const std::size_t off = pos % block_.size();
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(block_.size() - off, part_size_ - pos));
      if (!Server::send_all(c, block_.data() + off, take)) return;
      pos += take;
    }
  }

  std::uint64_t part_size_;
  // One 1 MiB pattern sent over and over, so memory use does not grow with the part size.
  std::vector<char> block_;
  std::string base_;
  Server server_;  // last: stops serving before the members above go
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One curl process fetching the three parts one after another; -1 on failure.
double time_curl(const SplitRepoHub& hub, const fs::path& dir) {
  // With -f an HTTP error becomes a non-zero exit; otherwise a saved error page would count as a
  // finished download.
  std::vector<std::string> args = {"curl", "-s", "-f"};
  for (int n = 1; n <= 3; ++n) {
    args.insert(args.end(), {"-o", (dir / part_name(n)).string(), hub.part_url(n)});
  }
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds_since(t0) : -1;
}

// Planning of the repository into one bundle task, then its transfer; -1 on failure.
double time_ours(const norvix::HubEndpoints& endpoints, const fs::path& models_root) {
  const auto t0 = std::chrono::steady_clock::now();
  // A fresh state for each call, so no task from an earlier round is carried over.
  norvix::DownloadManagerState state;
  norvix::DownloadRequest request{kRepo, {}, {}, {}, {}, {}, endpoints.official_host()};
  auto ids = norvix::create_download_task(state, endpoints, models_root, request);
  if (!ids || ids->size() != 1) {
    std::fprintf(stderr, "planning failed: %s\n", ids ? "not one task" : ids.error().to_string().c_str());
    return -1;
  }
  const std::string id = ids->front();
  auto task = state.find_task(id);
  // Anything but three files in one bundle would not be the same work as curl's, so the time would
  // mean nothing.
  if (!task || !task->bundle_files || task->bundle_files->size() != 3) {
    std::fprintf(stderr, "planning did not give the three-part bundle\n");
    return -1;
  }
  state.update_task(id, [](norvix::DownloadTask& t) { t.status = norvix::DownloadStatus::Downloading; });
  norvix::run_bundle_download(state, id);
  // Taken before the outcome is looked up, so the check is not timed.
  const double secs = seconds_since(t0);
  const auto ended = state.find_task(id);
  if (ended->status == norvix::DownloadStatus::Completed) return secs;
  std::fprintf(stderr, "bundle transfer ended %s: %s\n", std::string(norvix::download_status_name(ended->status)).c_str(),
               ended->error_message.value_or("").c_str());
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  SplitRepoHub hub(mib * 1024 * 1024);
  // Official and mirror are the same server, so either choice of host stays on loopback.
  auto endpoints = norvix::parse_hub_endpoints("{\"official\": \"" + hub.base() + "\", \"mirror\": \"" + hub.base() + "\"}");
  if (!endpoints) {
    std::fprintf(stderr, "%s\n", endpoints.error().c_str());
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("norvix-bench-hub-" + std::to_string(::getpid()));

  std::vector<double> curl_times, our_times, ratios;
  for (int round = 0; round < rounds; ++round) {
    // curl does not create the folder for -o by itself, and the end of each round removes it.
    fs::create_directories(dir / "curl");
    double curl = -1, ours = -1;
    if (round % 2 == 0) {
      curl = time_curl(hub, dir / "curl");
      ours = time_ours(*endpoints, dir / "models");
    } else {
      ours = time_ours(*endpoints, dir / "models");
      curl = time_curl(hub, dir / "curl");
    }
    fs::remove_all(dir);
    // Catches the -1 of either side and also keeps a zero out of the division below.
    if (curl <= 0 || ours <= 0) {
      std::fprintf(stderr, "round %d: a download failed (curl %.3f s, ours %.3f s)\n", round + 1, curl, ours);
      return 1;
    }
    curl_times.push_back(curl);
    our_times.push_back(ours);
    ratios.push_back(ours / curl);
  }
  using norvix::bench::spread_of;
  // The ratio's median is taken over rounds and is not the quotient of the two medians: curl 1, 2,
  // 3 s and ours 3, 1, 2 s give ratios 3, 0.5, 0.67 with median 0.67, while both medians are 2 s.
  const auto c = spread_of(curl_times), o = spread_of(our_times), r = spread_of(ratios);
  std::printf("split bundle 3 x %llu MiB, %d rounds (min / median / max)\n", static_cast<unsigned long long>(mib), rounds);
  std::printf("  curl, three URLs in turn:   %.3f / %.3f / %.3f s\n", c.min, c.median, c.max);
  std::printf("  planning + bundle transfer: %.3f / %.3f / %.3f s\n", o.min, o.median, o.max);
  std::printf("ratio ours/curl: %.2f / %.2f / %.2f\n", r.min, r.median, r.max);
  return 0;
}
