/*
 * Gives the worker benchmarks a steady clock, the venv's Python interpreter and tiny models made
 * on demand. Model generation and inline snippets both end in run(), which starts the interpreter
 * with no stdin, gathers its standard output and throws std::runtime_error when the process cannot
 * start or does not succeed. A model is built in the current directory, so the folder a benchmark
 * is started from decides whether an earlier model is found again.
 */
#include "bench_python.h"
#include "norvix_build_paths.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "platform/process.h"

namespace norvix::bench {

std::string source_dir() { return std::filesystem::path(NORVIX_SOURCE_RESOURCES).parent_path().string(); }

std::string venv_python() { return source_dir() + "/.venv/bin/python"; }

// Steady clock, so a change of the system time cannot bend a measurement; the value only has
// meaning as a difference, as in seconds_since.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double seconds_since(long long start_ns) { return static_cast<double>(now_ns() - start_ns) / 1e9; }

namespace {

std::string run(const std::vector<std::string>& args) {
  SpawnOptions o;
  o.program = venv_python();
  o.args = args;
  o.environment = build_child_environment({{"HF_HUB_OFFLINE", "1"}});
  o.stdin_mode = StdioMode::Null;
  auto child = ChildProcess::spawn(o);
  if (!child.ok()) throw std::runtime_error("cannot start python: " + child.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto r = (*child)->read_some(buf, sizeof buf, std::chrono::minutes(10));
    if (r.outcome != IoOutcome::Ok) break;
    out.append(buf, r.bytes);
  }
  auto status = (*child)->wait_for(std::chrono::minutes(1));
  if (!status || !status->success()) throw std::runtime_error("python failed: " + (*child)->stderr_text(Millis(1000)));
  return out;
}

}  // namespace

std::string generated_model(const std::string& name, const std::vector<std::string>& flags) {
  const auto dir = std::filesystem::current_path() / name;
  // The presence of config.json alone decides on reuse and the flags are not compared, so a new
  // set of flags needs its own name.
  if (!std::filesystem::exists(dir / "config.json")) {
    std::vector<std::string> args = {source_dir() + "/tests/support/make_tiny_model.py", dir.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    run(args);
  }
  return dir.string();
}

std::string tiny_model() { return generated_model("bench-tiny-model", {}); }

std::string endless_model() { return generated_model("bench-endless-model", {"--endless"}); }

std::string run_python(const std::string& code, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", code};
  all.insert(all.end(), args.begin(), args.end());
  return run(all);
}

}  // namespace norvix::bench
