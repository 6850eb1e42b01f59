// Test tool: one of several processes appending to one log file through the
// real rotating sink.
//   log_rotation_writer <log> <max bytes> <tag> <lines> <barrier file>
// Opens the log, prints "ready", waits for a shared flock on the barrier file
// (the test holds it exclusively until every writer is ready), then queues
// <lines> lines "<tag> <index> <padding>" of kLineBytes bytes each and exits 0
// once they are written.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "base/log_writer.h"

namespace {

constexpr std::size_t kLineBytes = 100;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string tag = argv[3];
  const unsigned long max_bytes = std::stoul(argv[2]);
  const unsigned long lines = std::stoul(argv[4]);
  std::string error;
  auto sink = norvix::log::rotating_file_sink(argv[1], max_bytes, &error);
  if (!sink) {
    std::cerr << "cannot open the log: " << error << "\n";
    return 1;
  }
  const int barrier = ::open(argv[5], O_RDONLY | O_CLOEXEC);
  if (barrier < 0) return 1;
  std::cout << "ready" << std::endl;
  if (::flock(barrier, LOCK_SH) != 0) return 1;
  {
    norvix::log::BackgroundWriter writer(std::move(*sink));
    for (unsigned long i = 0; i < lines; ++i) {
      std::string line = tag + " " + std::to_string(i) + " ";
      line.resize(kLineBytes - 1, 'x');
      line += '\n';
      if (!writer.push(std::move(line))) return 1;
    }
  }  // destruction writes every queued line
  return 0;
}
