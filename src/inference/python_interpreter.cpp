/*
 * Picks a Python interpreter by running import probes over an ordered candidate list and remembers
 * the first that passes. Two answers are kept side by side, one for mlx_lm and one for mlx alone,
 * each with its own probing mutex but under one shared lock and one generation counter. A resolver
 * looks in the cache, takes its probing mutex, looks again, probes, and stores only if the
 * generation is unchanged. The probing mutex is taken before the cache lock, and the cache lock is
 * not held during a probe, so a reset need not wait for one.
 */
#include "inference/python_interpreter.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/text.h"
#include "inference/mlx_runtime.h"
#include "inference/venv_probes.h"
#include "platform/process.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;

struct InterpreterCache {
  std::shared_mutex mutex;
  std::optional<PythonInterpreterChoice> choice;
  // Raised by each reset. A resolution that began at 4 and finds 5 at the end still returns its
  // answer but does not store it.
  std::uint64_t generation = 0;
  // Held while the candidates are probed: a caller that comes meanwhile waits
  // for that probe's answer instead of starting probes of its own, which
  // would take as long again.
  std::mutex probing;
  // The choice for workers that need mlx alone, and its own probing.
  std::optional<std::string> mlx_choice;
  std::mutex mlx_probing;
};

InterpreterCache& cache() {
  static InterpreterCache c;
  return c;
}

// Null until a hook is registered; a reset then skips the call.
std::atomic<void (*)()> g_versions_reset{nullptr};

// N of a file name "python3.N" (decimal digits only), else nullopt.
std::optional<int> python3_minor(std::string_view name) {
  constexpr std::string_view kPrefix = "python3.";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = name.substr(kPrefix.size());
  int minor = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), minor);
  // The whole rest of the name must be a number: "python3.12" gives 12, while "python3.12-config"
  // stops early and is refused. from_chars accepts a minus sign, hence the check of the first
  // character.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '-') {
    return std::nullopt;
  }
  return minor;
}

// /usr/bin/python3.N, newest minor version first.
std::vector<std::string> system_python3_minors() {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  // With the error code given, a folder that can't be opened yields an empty range, so the list is
  // simply empty.
  for (const auto& entry : fs::directory_iterator("/usr/bin", ec)) {
    if (auto minor = python3_minor(entry.path().filename().string())) found.emplace_back(*minor, entry.path().string());
  }
  // Compared as numbers, because as text 3.9 would come before 3.12.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& [minor, path] : found) out.push_back(std::move(path));
  return out;
}

}  // namespace

namespace {

// The candidates, and the fallback: the first explicit or .venv candidate,
// else "python3".
std::pair<std::vector<std::string>, std::string> candidates_and_fallback() {
  std::vector<std::string> list;
  if (const char* v = std::getenv("VESMAR_PYTHON")) {
    const auto t = trim(v);
    if (!t.empty()) list.emplace_back(t);
  }
  std::error_code ec;
  if (auto rt = mlx_runtime()) {
    const auto venv = fs::path(rt->runtime_dir) / ".venv/bin/python3";
    if (fs::exists(venv, ec)) list.push_back(venv.string());
  }
  const auto script = mlx_chat_script_path();
  if (!script.empty()) {
    const auto parent = fs::path(script).parent_path();
    if (!parent.empty()) {
      const auto venv = parent / ".venv" / "bin" / "python3";
      if (fs::exists(venv, ec)) list.push_back(venv.string());
    }
  }
  // Taken before the system interpreters are added, so that a discovered /usr/bin/python3.N does
  // not become the fallback.
  std::string fallback = list.empty() ? std::string("python3") : list.front();
  for (auto& p : system_python3_minors()) list.push_back(std::move(p));
  list.emplace_back("python3");
  list.emplace_back("python");
  // The first occurrence stays, which keeps the order of preference.
  std::vector<std::string> unique;
  for (auto& c : list)
    if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(std::move(c));
  return {std::move(unique), std::move(fallback)};
}

// The cached choice; else the generation a resolution starting now belongs to.
std::optional<PythonInterpreterChoice> cached_choice(std::uint64_t& generation) {
  std::shared_lock lock(cache().mutex);
  // Read under the same lock as the choice; read apart, a reset could slip between the two.
  generation = cache().generation;
  return cache().choice;
}

}  // namespace

std::vector<std::string> python_interpreter_candidates() { return candidates_and_fallback().first; }

PythonInterpreterChoice resolve_python_interpreter() {
  std::uint64_t generation;
  if (auto cached = cached_choice(generation)) return *cached;
  std::lock_guard probing(cache().probing);
  // Another caller may have finished probing while this one waited for the mutex. This look also
  // refreshes the generation, so a reset during the wait does not keep the new answer out of the
  // cache.
  if (auto cached = cached_choice(generation)) return *cached;
  const auto [candidates, fallback] = candidates_and_fallback();
  // Stands when no candidate passes. It is cached like a success, so the probes are not repeated
  // until a reset.
  PythonInterpreterChoice choice{fallback, false};
  for (const auto& c : candidates) {
    if (probe_imports_mlx_lm(c, kInterpreterProbeDeadline)) {
      choice = {c, true};
      break;
    }
  }
  std::unique_lock lock(cache().mutex);
  if (cache().generation == generation) cache().choice = choice;
  return choice;
}

std::string python_interpreter_path() { return resolve_python_interpreter().path; }

std::string mlx_python_interpreter_path() {
  const auto cached = [](std::uint64_t& generation) -> std::optional<std::string> {
    std::shared_lock lock(cache().mutex);
    generation = cache().generation;
    if (cache().choice && cache().choice->mlx_lm_import_ok) return cache().choice->path;
    return cache().mlx_choice;
  };
  std::uint64_t generation;
  if (auto path = cached(generation)) return *path;
  std::lock_guard probing(cache().mlx_probing);
  if (auto path = cached(generation)) return *path;
  // Here `choice` starts as the fallback path and is overwritten by the first candidate that
  // imports mlx.
  auto [candidates, choice] = candidates_and_fallback();
  for (const auto& c : candidates) {
    if (probe_imports_mlx(c, kInterpreterProbeDeadline)) {
      choice = c;
      break;
    }
  }
  std::unique_lock lock(cache().mutex);
  if (cache().generation == generation) cache().mlx_choice = choice;
  return choice;
}

void reset_python_runtime_caches() {
  {
    std::unique_lock lock(cache().mutex);
    cache().choice.reset();
    cache().mlx_choice.reset();
    ++cache().generation;
  }
  // Called after the lock is released, so a hook that resolves an interpreter does not deadlock on
  // the cache mutex.
  if (auto reset = g_versions_reset.load()) reset();
}

void set_stack_versions_cache_reset(void (*reset)()) { g_versions_reset.store(reset); }

}  // namespace norvix
