// Cost of a log call on the caller's thread, against copying the message.
//
// Prints nanoseconds per call for: a filtered-out event, an event queued for
// the file writer (no console), and a plain std::string copy of the same
// message as the baseline. The ratios are the figures to watch: the file path
// must stay a small multiple of the copy, since callers never wait for disk.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/log.h"
#include "base/log_setup.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double ns_per_call(int n, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  namespace log = norvix::log;
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  char tmpl[] = "/tmp/norvix-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir(tmpl);
  const std::string message = "model load: engine registered; starting verify inference";

  volatile std::size_t sink = 0;
  const double copy = ns_per_call(n, [&](int) { sink = sink + std::string(message).size(); });

  log::LogOutput out;
  out.filter = *log::LogFilter::parse("warn");
  out.console = nullptr;
  out.file = dir / "bench.log";
  double filtered = 0, queued = 0;
  {
    auto guard = log::install_logging(std::move(out));
    if (!guard) return 1;
    filtered = ns_per_call(n, [&](int i) { NVX_LOG_INFO("tarvel::bench", message, {{"i", i}}); });
    queued = ns_per_call(n, [&](int i) { log::warn("tarvel::bench", message, {{"i", i}}); });
    std::printf("dropped lines: %llu of %d\n", static_cast<unsigned long long>(log::dropped_file_lines()), n);
  }
  std::printf("string copy:      %8.1f ns/call\n", copy);
  std::printf("filtered out:     %8.1f ns/call  (%.2fx copy)\n", filtered, filtered / copy);
  std::printf("queued for file:  %8.1f ns/call  (%.2fx copy)\n", queued, queued / copy);
  std::filesystem::remove_all(dir);
  return 0;
}
