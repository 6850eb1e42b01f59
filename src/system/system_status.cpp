/*
 * Builds a SystemStatus from two readings of the CPU and network counters plus single readings of
 * everything else. begin_status_window takes the first counters, sample_system_status sleeps, and
 * finish_status_window takes the second ones, forms percentages and rates, and has the fill
 * helpers convert memory, disk and host data. Both halves must use the same source, or the
 * differences mean nothing. Missing load, uptime or disk data leaves zeros and an empty label
 * instead of raising an error.
 */
#include "system/system_status.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_optional.h"

namespace norvix {
namespace {

constexpr std::uint64_t kOneGiB = 1073741824ull;
// kSampleWindow in seconds; the two must change together, or the network rates come out wrongly
// scaled. 1,000,000 bytes in the window become 5,000,000 per second.
constexpr double kWindowSeconds = 0.2;

// Pairs the readings by name, not by position, so a CPU that appears or vanishes during the window
// cannot shift the others. One seen only in the second reading adds nothing but still counts in
// the divisor: three at 40 percent plus a new one average 30.
double mean_cpu_usage(const std::vector<CpuTimes>& before, const std::vector<CpuTimes>& after) {
  if (after.empty()) return 0.0;
  double sum = 0.0;
  for (const CpuTimes& now : after) {
    const auto was = std::find_if(before.begin(), before.end(), [&](const CpuTimes& b) { return b.name == now.name; });
    if (was != before.end()) sum += cpu_usage_percent(*was, now);
  }
  return sum / static_cast<double>(after.size());
}

void fill_memory(SystemStatus& s, const MemoryInfo& m) {
  // Unsigned subtraction would wrap if available exceeded total, so that case counts as zero used.
  // The shift to MB comes after it and truncates each figure separately: 1.5 MiB used and 1.5
  // available show as 1 and 1 of 3.
  const std::uint64_t used = m.total_bytes > m.available_bytes ? m.total_bytes - m.available_bytes : 0;
  s.memory_usage_mb = used >> 20;
  s.memory_available_mb = m.available_bytes >> 20;
  s.memory_total_mb = m.total_bytes >> 20;
  const std::uint64_t swap_used = m.swap_total_bytes > m.swap_free_bytes ? m.swap_total_bytes - m.swap_free_bytes : 0;
  s.swap_used_mb = swap_used >> 20;
  s.swap_total_mb = m.swap_total_bytes >> 20;
  // There is no separate GPU memory: the figures are the unified-memory ones.
  s.gpu_usage_percent =
      m.total_bytes == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(m.total_bytes) * 100.0;
  s.gpu_memory_mb = s.memory_usage_mb;
  s.gpu_memory_available_mb = s.memory_available_mb;
}

void fill_disk(SystemStatus& s, const std::vector<Volume>& volumes) {
  const auto disk = choose_status_disk(volumes);
  if (!disk || !disk->mount_point_is_text) return;
  s.disk_mount_label = disk->mount_point;
  s.disk_total_mb = disk->total_bytes >> 20;
  // Volumes reporting more available than total space show as zero used instead of a wrapped
  // number.
  s.disk_used_mb = disk->available_bytes > disk->total_bytes ? 0 : (disk->total_bytes - disk->available_bytes) >> 20;
}

void fill_host(SystemStatus& s, const HostIdentity& host) {
  s.hostname = host.hostname;
  s.os_long_version = host.os_pretty_name.empty() ? host.os_type : host.os_pretty_name;
  s.kernel_version = host.kernel_release;
  s.cpu_brand = host.cpu_brand;
  s.cpu_physical_cores = host.physical_cores;
}

}  // namespace

// ordered_json keeps insertion order, so the sequence of these assignments is the key order of the
// output.
nlohmann::ordered_json system_status_to_json(const SystemStatus& s) {
  nlohmann::ordered_json j;
  j["cpu_usage_percent"] = s.cpu_usage_percent;
  j["memory_usage_mb"] = s.memory_usage_mb;
  j["memory_available_mb"] = s.memory_available_mb;
  j["memory_total_mb"] = s.memory_total_mb;
  j["swap_used_mb"] = s.swap_used_mb;
  j["swap_total_mb"] = s.swap_total_mb;
  j["disk_mount_label"] = s.disk_mount_label;
  j["disk_total_mb"] = s.disk_total_mb;
  j["disk_used_mb"] = s.disk_used_mb;
  j["network_rx_bytes_per_sec"] = s.network_rx_bytes_per_sec;
  j["network_tx_bytes_per_sec"] = s.network_tx_bytes_per_sec;
  j["hostname"] = s.hostname;
  j["os_long_version"] = s.os_long_version;
  j["kernel_version"] = s.kernel_version;
  j["uptime_seconds"] = s.uptime_seconds;
  j["cpu_brand"] = s.cpu_brand;
  j["cpu_logical_cores"] = s.cpu_logical_cores;
  j["cpu_physical_cores"] = json_or_null(s.cpu_physical_cores);
  j["load_avg_one"] = s.load_avg_one;
  j["load_avg_five"] = s.load_avg_five;
  j["load_avg_fifteen"] = s.load_avg_fifteen;
  j["app_version"] = s.app_version;
  j["gpu_usage_percent"] = json_or_null(s.gpu_usage_percent);
  j["gpu_memory_mb"] = json_or_null(s.gpu_memory_mb);
  j["gpu_memory_available_mb"] = json_or_null(s.gpu_memory_available_mb);
  return j;
}

std::optional<Volume> choose_status_disk(const std::vector<Volume>& volumes) {
  if (volumes.empty()) return std::nullopt;
  for (const Volume& v : volumes) {
    if (v.mount_point == "/") return v;
  }
  const Volume* largest = nullptr;
  for (const Volume& v : volumes) {
    // Exactly 1 GiB is still too small. If this skips every volume, the first in the list is
    // returned, even a removable one.
    if (v.removable || v.total_bytes <= kOneGiB) continue;
    if (largest == nullptr || v.total_bytes >= largest->total_bytes) largest = &v;
  }
  return largest ? *largest : volumes.front();
}

// Braced initialisers run left to right, so the interfaces are read last here and first in
// finish_status_window. That keeps the network interval close to the sleep, which matters because
// its rates divide by a fixed length.
WindowStart begin_status_window(const SystemSource& source) {
  return {read_cpu_times(source.root), read_interface_counters(source.root)};
}

SystemStatus finish_status_window(const SystemSource& source, const WindowStart& start) {
  SystemStatus s;
  const ByteDeltas moved = interface_deltas(start.interfaces, read_interface_counters(source.root));
  const std::vector<CpuTimes> cpus = read_cpu_times(source.root);
  s.cpu_usage_percent = mean_cpu_usage(start.cpus, cpus);
  s.cpu_logical_cores = static_cast<std::uint32_t>(cpus.size());
  s.network_rx_bytes_per_sec = static_cast<double>(moved.rx) / kWindowSeconds;
  s.network_tx_bytes_per_sec = static_cast<double>(moved.tx) / kWindowSeconds;
  fill_memory(s, read_memory_info(source.root).value_or(MemoryInfo{}));
  fill_disk(s, list_volumes(source.root, source.disk_space));
  fill_host(s, read_host_identity(source.root));
  // Without a load reading the three averages stay 0, which looks the same as an idle machine.
  if (const auto load = read_load_average(source.root)) {
    s.load_avg_one = load->one;
    s.load_avg_five = load->five;
    s.load_avg_fifteen = load->fifteen;
  }
  s.uptime_seconds = read_uptime_seconds(source.root).value_or(0);
  s.app_version = NORVIX_VERSION;
  return s;
}

SystemStatus sample_system_status(const SystemSource& source) {
  const WindowStart start = begin_status_window(source);
  std::this_thread::sleep_for(kSampleWindow);
  return finish_status_window(source, start);
}

}  // namespace norvix
