/*
 * Reads the worker layer's time-outs and Hub endpoint from the environment at each call, so no
 * value is cached here. The one stored setting is the mirror name, kept behind a shared mutex.
 * child_hf_endpoint falls back to that name when no endpoint is set, and python_child_environment
 * passes the outcome to the child.
 */
#include "inference/ipc_settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/text.h"
#include "endpoints/hub_endpoints.h"
#include "inference/mlx_profile.h"
#include "base/metal_pool.h"
#include "inference/mlx_child_env.h"
#include "platform/process.h"

namespace norvix {
namespace {

struct MirrorCell {
  std::shared_mutex mutex;
  std::string name = "HF-Mirror";
};

// A function-local static is built on first use, and the language makes that safe between threads.
MirrorCell& mirror_cell() {
  static MirrorCell c;
  return c;
}

}  // namespace

// Expects min not above max.
std::uint64_t clamp_u64(std::uint64_t value, std::uint64_t min, std::uint64_t max) {
  return value < min ? min : (value > max ? max : value);
}

std::uint64_t env_u64_clamped(const char* name, std::uint64_t def, std::uint64_t min, std::uint64_t max) {
  std::uint64_t value = def;
  if (const char* raw = std::getenv(name)) {
    auto t = trim(raw);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (auto parsed = parse_u64(t)) value = *parsed;
  }
  return clamp_u64(value, min, max);
}

std::uint64_t ipc_read_timeout_ms() {
  // For example, "500" is raised to 1000, "1000000" is cut to 900000, and "abc" gives 120000.
  return env_u64_clamped("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", 120000, 1000, 900000);
}

std::uint64_t ipc_connect_timeout_ms() {
  return env_u64_clamped("VESMAR_LEGACY_IPC_CONNECT_TIMEOUT_MS", 5000, 500, 120000);
}

std::uint64_t stream_hard_timeout_ms() {
  return env_u64_clamped("VESMAR_STREAM_HARD_TIMEOUT_MS", 180000, 5000, 1800000);
}

std::uint64_t ipc_load_timeout_ms() {
  // With the load variable at 60000 and the read time-out at its default, the result is 120000.
  return std::max(env_u64_clamped("VESMAR_LEGACY_IPC_LOAD_TIMEOUT_MS", 600000, 1000, 3600000), ipc_read_timeout_ms());
}

std::uint64_t chat_timeout_secs() {
  const char* v = std::getenv("VESMAR_CHAT_TIMEOUT_SECS");
  auto n = v ? parse_u64(v) : std::nullopt;
  // Unlike the time-outs above, this one is not clamped: 1 stays 1.
  return (!n || *n == 0) ? 900 : *n;
}

std::chrono::milliseconds ipc_read_timeout() { return std::chrono::milliseconds(ipc_read_timeout_ms()); }
std::chrono::milliseconds ipc_connect_timeout() { return std::chrono::milliseconds(ipc_connect_timeout_ms()); }
std::chrono::milliseconds ipc_load_timeout() { return std::chrono::milliseconds(ipc_load_timeout_ms()); }

void set_hub_mirror_preference(std::optional<std::string> name) {
  std::string value = name ? std::string(trim(*name)) : std::string();
  if (value.empty() || value == "Tsinghua") value = "HF-Mirror";
  // The name is prepared before locking, so readers wait only for the move.
  std::unique_lock lock(mirror_cell().mutex);
  mirror_cell().name = std::move(value);
}

std::string current_mirror_name() {
  std::shared_lock lock(mirror_cell().mutex);
  return mirror_cell().name;
}

std::string child_hf_endpoint() {
  if (const char* v = std::getenv("VESMAR_HF_ENDPOINT")) {
    const auto t = trim(v);
    // A blank variable counts as unset and falls through to the mirror.
    if (!t.empty()) return std::string(t);
  }
  return mirror_endpoint_url(hub_endpoints_or_builtin(), current_mirror_name());
}

std::vector<std::string> python_child_environment() {
  std::vector<std::pair<std::string, std::string>> set = {
      {"HF_ENDPOINT", child_hf_endpoint()},
      {kMetalMemoryPoolEnvVar, metal_memory_pool_size_text()},
  };
  // Without a known thread count no pair is added, rather than an empty one.
  if (auto threads = mlx_cpu_threads()) set.emplace_back("MLX_CPU_THREADS", std::to_string(*threads));
  return build_child_environment(set);
}

}  // namespace norvix
