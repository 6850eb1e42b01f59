// Live machine figures read from the Linux proc and sys file systems: memory
// and swap, per-CPU time counters, network byte counters, mounted volumes,
// load averages, uptime, host and OS identity.
//
// Every reader takes the root of the tree it reads ("/" on a live system), so
// tests can point it at a fake tree. The readers hold no state and are safe
// from any thread; they are blocking file reads, so async code calls them on
// the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvix {

// Memory figures in bytes (/proc/meminfo; available is MemAvailable).
struct MemoryInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t swap_total_bytes = 0;
  std::uint64_t swap_free_bytes = 0;
};
// Missing keys read as 0; nullopt only when the file cannot be read.
std::optional<MemoryInfo> read_memory_info(const std::filesystem::path& root);

// Cumulative time counters of one logical CPU (/proc/stat "cpuN" line).
struct CpuTimes {
  std::string name;
  std::uint64_t idle = 0;   // idle + iowait
  std::uint64_t total = 0;  // user .. steal
};
std::vector<CpuTimes> read_cpu_times(const std::filesystem::path& root);
// Busy share of the time that passed between two readings, in percent; 0 when no time passed.
double cpu_usage_percent(const CpuTimes& before, const CpuTimes& after);

// Byte counters of one network interface (/proc/net/dev).
struct InterfaceCounters {
  std::string name;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  // The loopback device (IFF_LOOPBACK in /sys/class/net/<name>/flags; "lo"
  // when sysfs does not tell): its bytes never leave the machine.
  bool loopback = false;
};
std::vector<InterfaceCounters> read_interface_counters(const std::filesystem::path& root);

struct ByteDeltas {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
};
// Bytes moved on all interfaces but loopback between two readings: traffic
// between local programs is no network throughput, and each of its bytes
// would count as received and as sent. An interface whose counter went down,
// or that was not there in the first reading, adds 0.
ByteDeltas interface_deltas(const std::vector<InterfaceCounters>& before,
                            const std::vector<InterfaceCounters>& after);

// One line of /proc/self/mounts, octal escapes decoded.
struct MountEntry {
  std::string device;
  std::string mount_point;
  std::string fs_type;
};
std::vector<MountEntry> read_mounts(const std::filesystem::path& root);

struct DiskSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
// Space of a mounted file system; the live form calls statvfs.
using DiskSpaceFn = std::function<std::optional<DiskSpace>(const std::string& mount_point)>;
std::optional<DiskSpace> statvfs_disk_space(const std::string& mount_point);

// A mounted volume that stores files (pseudo file systems are left out).
struct Volume {
  std::string mount_point;
  bool mount_point_is_text = true;  // false when the mount point is not valid UTF-8
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool removable = false;
};
std::vector<Volume> list_volumes(const std::filesystem::path& root, const DiskSpaceFn& space);
// /sys/block/<disk>/removable for a device such as /dev/sdb1 or /dev/nvme0n1p2.
bool is_removable_device(const std::filesystem::path& root, const std::string& device);

struct LoadAverage {
  double one = 0;
  double five = 0;
  double fifteen = 0;
};
// /proc/loadavg, the figures getloadavg reports.
std::optional<LoadAverage> read_load_average(const std::filesystem::path& root);
// Whole seconds since boot (/proc/uptime).
std::optional<std::uint64_t> read_uptime_seconds(const std::filesystem::path& root);

// Host and OS identity.
struct HostIdentity {
  std::string hostname;                  // /proc/sys/kernel/hostname
  std::string kernel_release;            // /proc/sys/kernel/osrelease (uname -r)
  std::string os_type;                   // /proc/sys/kernel/ostype ("Linux")
  std::string os_pretty_name;            // /etc/os-release PRETTY_NAME
  std::string cpu_brand;                 // first "model name" of /proc/cpuinfo
  std::optional<std::uint32_t> physical_cores;  // distinct (physical id, core id) pairs
};
HostIdentity read_host_identity(const std::filesystem::path& root);

}  // namespace norvix
