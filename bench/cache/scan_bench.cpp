// The layer scan against `du -s` on the same tree.
//
// Generates a tree of 100,000 small files in nested folders (default; the
// first argument changes the count), times one layer scan of it and one run
// of `du -s` over it in the same run, and prints both times and their ratio.
// The ratio is the figure to watch; absolute times depend on the disk and its
// page cache (both runs find the tree cached, as it was just written).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cache/cache_layers.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Three levels of 20 folders, the files spread over the leaves; every tenth
// file carries a partial-file name.
void make_tree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / ("a" + std::to_string(i % 20)) / ("b" + std::to_string(i / 20 % 20)) /
                         ("c" + std::to_string(i / 400 % 20));
    if (i < 8000) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + (i % 10 == 0 ? ".incomplete" : ".bin"))) << i;
  }
}

// Runs `du -s root` with its output discarded; false when it fails.
bool run_du(const fs::path& root) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(127);
    ::execlp("du", "du", "-s", root.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  char tmpl[] = "/tmp/norvix-cache-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root(tmpl);
  make_tree(root, files);

  const auto t0 = Clock::now();
  const norvix::CacheDirScan scan = norvix::scan_cache_dir(root);
  const auto scan_time = Clock::now() - t0;

  const auto t1 = Clock::now();
  const bool du_ok = run_du(root);
  const auto du_time = Clock::now() - t1;

  std::printf("files %llu (partial %llu), truncated %s\n", static_cast<unsigned long long>(scan.files),
              static_cast<unsigned long long>(scan.partial_files), scan.truncated ? "yes" : "no");
  std::printf("layer scan  %.3f s\n", seconds(scan_time));
  if (du_ok) {
    std::printf("du -s       %.3f s\n", seconds(du_time));
    std::printf("scan / du   %.2f\n", seconds(scan_time) / seconds(du_time));
  } else {
    std::printf("du -s failed\n");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return du_ok && scan.files + scan.partial_files == static_cast<std::uint64_t>(files) ? 0 : 1;
}
