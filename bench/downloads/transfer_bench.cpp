// Single-file transfer throughput against `curl -o`, same file, same loopback
// server, same run, the two taking turns. Prints each round's rates and
// min / median / max of the throughput ratio (ours / curl); then the same
// size end to end through `vesm model download` (command_bench.cpp).
//
//   bench_downloads [MiB] [rounds]   (defaults 256 and 5)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/support/loopback_server.h"
#include "command_bench.h"
#include "../spread.h"
#include "downloads/transfers.h"

// Handed to posix_spawnp so that curl inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A minimal HTTP/1.1 server for one file of `size` bytes: HEAD and GET, with
// "Range: bytes=N-". One thread per connection; connections are closed after
// each answer.
class FileServer {
 public:
  // Members are initialised in declaration order, so the size and the block are ready before the
  // server that calls serve() exists.
  explicit FileServer(std::uint64_t size)
      : size_(size), block_(make_block()), server_([this](int c) { serve(c); }) {}
  int port() const { return server_.port(); }

 private:
  // One MiB of a repeating pattern: bytes 0, 1 and 2 are 7, 138 and 13 (269 & 0xFF). Serving from
  // memory keeps disk reads out of both sides' times.
  static std::vector<char> make_block() {
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return block;
  }
  void serve(int c) {
    using norvix::test::LoopbackServer;
    const auto req = LoopbackServer::read_head(c);
    if (!req) return;
    bool head = req->rfind("HEAD", 0) == 0;
    std::uint64_t start = 0;
    // 13 is the length of "Range: bytes=", and strtoull stops at the dash, so "Range:
    // bytes=1048576-" starts at 1048576. Without the header the start stays 0 and the answer is a
    // 200.
    if (auto r = req->find("Range: bytes="); r != std::string::npos) start = std::strtoull(req->c_str() + r + 13, nullptr, 10);
    // The last position in Content-Range is inclusive: a size of 100 and a start of 40 give "bytes
    // 40-99/100" with a Content-Length of 60.
    std::string answer = start > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) +
                                         "-" + std::to_string(size_ - 1) + "/" + std::to_string(size_) + "\r\n"
                                   : "HTTP/1.1 200 OK\r\n";
    answer += "Content-Length: " + std::to_string(size_ - start) + "\r\nConnection: close\r\n\r\n";
    LoopbackServer::send_all(c, answer.data(), answer.size());
    // A HEAD request gets the same headers but never enters this loop.
    for (std::uint64_t pos = start; !head && pos < size_;) {
      // The file is the block repeated, so a byte depends only on its position and a ranged answer
      // matches the same part of a full one. From 1.5 MiB, the offset is 524288 and at most 524288
      // bytes go out first; after that the pieces are block-aligned.
      std::size_t off = pos % block_.size();
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(block_.size() - off, size_ - pos));
      // A failed send ends the answer early.
      if (!LoopbackServer::send_all(c, block_.data() + off, take)) break;
      pos += take;
    }
  }

  std::uint64_t size_;
  std::vector<char> block_;
  norvix::test::LoopbackServer server_;  // last: stopped before what serve() uses
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double time_curl(const std::string& url, const fs::path& out) {
  std::vector<std::string> args = {"curl", "-s", "-o", out.string(), url};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change or go away before the spawn. The
  // list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal counts as failure too, since the exit code is only meaningful after a normal
  // exit.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds_since(t0) : -1;
}

// Runs the transfer inside this process, while curl's time includes starting a program. Each call
// has a fresh state, so the fixed task id can be reused every round.
double time_ours(const std::string& url, const fs::path& out) {
  norvix::DownloadManagerState state;
  norvix::DownloadTask task;
  task.id = "dl-bench";
  task.url = url;
  task.local_path = out.string();
  task.status = norvix::DownloadStatus::Downloading;
  state.add_task(task);
  auto t0 = std::chrono::steady_clock::now();
  norvix::run_single_file_download(state, task.id);
  double secs = seconds_since(t0);
  // The outcome is looked up in the state by id; the local task is not consulted. Any status other
  // than Completed becomes -1.
  return state.find_task(task.id)->status == norvix::DownloadStatus::Completed ? secs : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  // At least one round, so the ratios are never empty when the spread is taken.
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::uint64_t size = mib * 1024 * 1024;
  FileServer server(size);
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/model.bin";
  fs::path dir = fs::temp_directory_path() / ("norvix-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    // Who goes first changes every round.
    double curl = 0, ours = 0;
    if (i % 2 == 0) {
      curl = time_curl(url, dir / "curl.bin");
      ours = time_ours(url, dir / "ours.bin");
    } else {
      ours = time_ours(url, dir / "ours.bin");
      curl = time_curl(url, dir / "curl.bin");
    }
    // Both files go before the next round, so neither side finds an earlier result at its path.
    fs::remove(dir / "curl.bin");
    fs::remove(dir / "ours.bin");
    if (curl <= 0 || ours <= 0) {
      std::fprintf(stderr, "a transfer failed (curl %.3f s, ours %.3f s)\n", curl, ours);
      fs::remove_all(dir);
      return 1;
    }
    std::printf("round %d: curl -o %.3f s (%.0f MiB/s), single-file transfer %.3f s (%.0f MiB/s)\n", i + 1, curl,
                mib / curl, ours, mib / ours);
    std::fflush(stdout);
    // The size is equal on both sides, so curl's time over ours is our throughput over curl's: 0.5
    // s against 0.4 s gives 1.25.
    ratios.push_back(curl / ours);
  }
  fs::remove_all(dir);
  const auto s = norvix::bench::spread_of(ratios);
  std::printf("file %llu MiB, %d rounds: throughput ratio (ours / curl): min %.2f  median %.2f  max %.2f\n",
              static_cast<unsigned long long>(mib), rounds, s.min, s.median, s.max);
  // Flushed now so that this result shows before the longer command benchmark starts, even when
  // stdout is a pipe.
  std::fflush(stdout);
  // The exit code comes from the command benchmark, as a failed transfer has already returned 1
  // above.
  return run_download_command_bench(mib, rounds);
}
