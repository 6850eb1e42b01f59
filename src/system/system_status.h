// SystemStatus: one live picture of the machine (CPU, memory, swap, main disk,
// network rates, host and OS identity, uptime, load, GPU figures).
//
// Every sample is taken fresh: a first reading of the CPU and network
// counters, a 200 ms window, a second reading. The sampler holds no state
// between calls and is safe from any thread, but it blocks for the window, so
// async code runs it on the blocking pool (get_system_status does).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "platform/proc_stats.h"

namespace norvix {

struct SystemStatus {
  double cpu_usage_percent = 0;
  std::uint64_t memory_usage_mb = 0;
  std::uint64_t memory_available_mb = 0;
  std::uint64_t memory_total_mb = 0;
  std::uint64_t swap_used_mb = 0;
  std::uint64_t swap_total_mb = 0;
  std::string disk_mount_label;
  std::uint64_t disk_total_mb = 0;
  std::uint64_t disk_used_mb = 0;
  double network_rx_bytes_per_sec = 0;
  double network_tx_bytes_per_sec = 0;
  std::string hostname;
  std::string os_long_version;
  std::string kernel_version;
  std::uint64_t uptime_seconds = 0;
  std::string cpu_brand;
  std::uint32_t cpu_logical_cores = 0;
  std::optional<std::uint32_t> cpu_physical_cores;
  double load_avg_one = 0;
  double load_avg_five = 0;
  double load_avg_fifteen = 0;
  std::string app_version;
  std::optional<double> gpu_usage_percent;
  std::optional<std::uint64_t> gpu_memory_mb;
  std::optional<std::uint64_t> gpu_memory_available_mb;
};

// The 25 keys in declaration order; absent optionals are written as null.
nlohmann::ordered_json system_status_to_json(const SystemStatus& status);

// The disk the status reports: the volume mounted at "/", else the largest
// fixed volume above 1 GiB (the later one on a tie), else the first; nullopt
// when there is no volume.
std::optional<Volume> choose_status_disk(const std::vector<Volume>& volumes);

// Where the sampler reads: the tree root ("/" when live) and the disk-space probe.
struct SystemSource {
  std::filesystem::path root = "/";
  DiskSpaceFn disk_space = statvfs_disk_space;
};

// The counters read at the start of the window.
struct WindowStart {
  std::vector<CpuTimes> cpus;
  std::vector<InterfaceCounters> interfaces;
};

inline constexpr std::chrono::milliseconds kSampleWindow{200};

WindowStart begin_status_window(const SystemSource& source);
// Reads everything else and the second counters; rates divide by the fixed
// window length, not by the time that really passed.
SystemStatus finish_status_window(const SystemSource& source, const WindowStart& start);

// begin, sleep for the window, finish. Blocking; never fails.
SystemStatus sample_system_status(const SystemSource& source = {});

}  // namespace norvix
