// Test tool: one of several processes appending to one log file through the
// real rotating sink.
//   log_rotation_writer <log> <max bytes> <tag> <folder>
// Opens the log, prints "ready", waits for a shared flock on <folder>/go (the
// test holds it exclusively until every writer is ready), then writes lines
// "<tag> <index> <padding>" of kLineBytes bytes each: after the first
// kStartedLines it creates <folder>/<tag>.started, and it stops once
// <folder>/stop exists, writing the number of lines it wrote to
// <folder>/<tag>.count. Exits 0 when all went well.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "base/log_writer.h"

namespace {

constexpr std::size_t kLineBytes = 100;
constexpr unsigned long kStartedLines = 1000;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const unsigned long max_bytes = std::stoul(argv[2]);
  const std::string tag = argv[3];
  const std::filesystem::path folder = argv[4];
  std::string error;
  auto sink = norvix::log::rotating_file_sink(argv[1], max_bytes, &error);
  if (!sink) {
    std::cerr << "cannot open the log: " << error << "\n";
    return 1;
  }
  const int barrier = ::open((folder / "go").c_str(), O_RDONLY | O_CLOEXEC);
  if (barrier < 0) return 1;
  std::cout << "ready" << std::endl;
  if (::flock(barrier, LOCK_SH) != 0) return 1;
  unsigned long i = 0;
  for (;; ++i) {
    if (i == kStartedLines) std::ofstream(folder / (tag + ".started")).put('\n');
    if (i % 50 == 0 && i > kStartedLines && std::filesystem::exists(folder / "stop")) break;
    std::string line = tag + " " + std::to_string(i) + " ";
    line.resize(kLineBytes - 1, 'x');
    line += '\n';
    while (!(*sink)(line)) {
    }
  }
  std::ofstream(folder / (tag + ".count")) << i;
  return 0;
}
