/*
 * Reads memory, CPU, network, mount, load and identity figures from the kernel's text files. The
 * readers take a root directory that is put in front of each absolute path, so a directory of
 * sample files can stand in for the real system. Text passes from read_proc_file through
 * split_lines and split_fields, whose views point into the text that was read. CPU and network
 * counters only grow into rates by comparison: a caller takes two readings and passes them, older
 * first, to cpu_usage_percent or interface_deltas. list_volumes joins the mount table with a space
 * function supplied by the caller.
 */
#include "platform/proc_stats.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/host.h"
#include "platform/small_file.h"

namespace norvix {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> read_proc_file(const fs::path& path) {
  return platform::read_small_file_or_none(path, platform::kMaxSystemFileBytes);
}

// Joining with an absolute path would discard `root`, so the leading slash goes first: "/tmp/x"
// and "/proc/stat" give "/tmp/x/proc/stat".
fs::path under(const fs::path& root, std::string_view absolute) {
  return root / fs::path(absolute).relative_path();
}

// The views point into `text`, which must outlive them. Blank lines inside the text are kept, as
// read_host_identity needs them; a final newline adds no extra line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// A field that is not a number counts as 0, so the rest of its line stays usable.
std::uint64_t field_u64(std::string_view text) { return parse_u64(text).value_or(0); }

// Stops at the largest value, since a wrapped sum would look like a small, believable figure.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b;
}

// The whole text must be a number, so "1.5x" gives nullopt. from_chars ignores the locale, so the
// decimal point is read the same under any language setting.
std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// "\040" and the other octal escapes the kernel writes into mount fields.
std::string decode_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash; a shorter or non-octal sequence is copied as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space.
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// File systems that hold no user files; they are not volumes.
constexpr std::array<std::string_view, 27> kPseudoFileSystems{
    "proc", "sysfs", "devtmpfs", "devpts", "tmpfs", "cgroup", "cgroup2", "securityfs",
    "debugfs", "tracefs", "pstore", "bpf", "autofs", "hugetlbfs", "mqueue", "configfs",
    "fusectl", "binfmt_misc", "nsfs", "ramfs", "rpc_pipefs", "efivarfs", "selinuxfs",
    "rootfs", "squashfs", "fuse.gvfsd-fuse", "fuse.portal",
};

bool is_pseudo_file_system(std::string_view type) {
  return std::find(kPseudoFileSystems.begin(), kPseudoFileSystems.end(), type) != kPseudoFileSystems.end();
}

// nullopt means that no flag could be read for this name, as for a partition, which has no
// directory of its own directly in /sys/block. is_removable_device needs that kept apart from
// false, a flag that was read and is not 1.
std::optional<bool> read_removable_flag(const fs::path& root, const std::string& disk) {
  if (disk.empty()) return std::nullopt;
  const auto text = read_proc_file(under(root, "/sys/block") / disk / "removable");
  if (!text) return std::nullopt;
  return trim(*text) == "1";
}

std::string value_after_colon(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(trim(line.substr(colon + 1)));
}

// Takes off one matching pair of outer quotes, then lets each backslash give way to the character
// after it. A lone backslash at the end is kept.
std::string unquote_os_release(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

std::string read_trimmed(const fs::path& path) {
  const auto text = read_proc_file(path);
  return text ? std::string(trim(*text)) : std::string();
}

}  // namespace

std::optional<MemoryInfo> read_memory_info(const fs::path& root) {
  const auto text = read_proc_file(under(root, "/proc/meminfo"));
  if (!text) return std::nullopt;
  MemoryInfo info;
  for (std::string_view line : split_lines(*text)) {
    const auto fields = split_fields(line);
    if (fields.size() < 2) continue;
    // Values are in kB unless a line says otherwise.
    const std::uint64_t scale = fields.size() >= 3 && fields[2] == "kB" ? 1024 : 1;
    // "MemTotal: 2048 kB" gives 2048 * 1024 = 2097152 bytes.
    const std::uint64_t bytes = saturating_mul(field_u64(fields[1]), scale);
    // Fields are split at blanks only, so the key still carries its colon.
    if (fields[0] == "MemTotal:") info.total_bytes = bytes;
    else if (fields[0] == "MemAvailable:") info.available_bytes = bytes;
    else if (fields[0] == "SwapTotal:") info.swap_total_bytes = bytes;
    else if (fields[0] == "SwapFree:") info.swap_free_bytes = bytes;
  }
  return info;
}

std::vector<CpuTimes> read_cpu_times(const fs::path& root) {
  std::vector<CpuTimes> cpus;
  const auto text = read_proc_file(under(root, "/proc/stat"));
  if (!text) return cpus;
  for (std::string_view line : split_lines(*text)) {
    const auto fields = split_fields(line);
    // "cpu" alone is the machine total; "cpuN" are the logical CPUs.
    if (fields.size() < 5 || fields[0].size() <= 3 || fields[0].substr(0, 3) != "cpu") continue;
    CpuTimes t;
    t.name = std::string(fields[0]);
    // user nice system idle iowait irq softirq steal; guest time is already inside user.
    for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
      const std::uint64_t v = field_u64(fields[i]);
      t.total = saturating_add(t.total, v);
      // Fields 4 and 5, idle and iowait, go into both sums, so idle never exceeds total.
      if (i == 4 || i == 5) t.idle = saturating_add(t.idle, v);
    }
    cpus.push_back(std::move(t));
  }
  return cpus;
}

// Both readings must be of the same CPU. If total goes from 1000 to 1200 and idle from 700 to 850,
// 50 of 200 ticks were busy, which is 25.0.
double cpu_usage_percent(const CpuTimes& before, const CpuTimes& after) {
  // Also keeps the division below from meeting a zero total when no time has passed.
  if (after.total <= before.total) return 0.0;
  const std::uint64_t total = after.total - before.total;
  // iowait can fall between readings; a lower idle sum counts as no idle time rather than wrapping
  // around.
  const std::uint64_t idle = after.idle > before.idle ? after.idle - before.idle : 0;
  const std::uint64_t busy = idle >= total ? 0 : total - idle;
  return static_cast<double>(busy) * 100.0 / static_cast<double>(total);
}

namespace {

// IFF_LOOPBACK of the interface flags; the name the kernel gives its
// loopback device when /sys/class/net cannot be read.
bool is_loopback_interface(const fs::path& root, const std::string& name) {
  constexpr std::uint64_t kIffLoopback = 0x8;
  // The name becomes one path component below, so a name that would lead to another directory is
  // answered without reading anything.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
  if (const auto text = read_proc_file(under(root, "/sys/class/net") / name / "flags")) {
    std::string_view flags = trim(*text);
    // from_chars takes hexadecimal digits without a prefix. "0x9" leaves 9, which has bit 0x8 set:
    // loopback. "0x1003" does not.
    if (flags.starts_with("0x")) flags.remove_prefix(2);
    std::uint64_t bits = 0;
    const auto [ptr, ec] = std::from_chars(flags.data(), flags.data() + flags.size(), bits, 16);
    if (!flags.empty() && ec == std::errc() && ptr == flags.data() + flags.size()) return (bits & kIffLoopback) != 0;
  }
  return name == "lo";
}

}  // namespace

std::vector<InterfaceCounters> read_interface_counters(const fs::path& root) {
  std::vector<InterfaceCounters> interfaces;
  const auto text = read_proc_file(under(root, "/proc/net/dev"));
  if (!text) return interfaces;
  for (std::string_view line : split_lines(*text)) {
    const std::size_t colon = line.find(':');
    // The two heading lines of the file have no colon and drop out here.
    if (colon == std::string_view::npos) continue;
    // The name is cut off at the colon first, because a counter may follow it without a blank.
    const auto fields = split_fields(line.substr(colon + 1));
    if (fields.size() < 9) continue;
    InterfaceCounters counters;
    counters.name = std::string(trim(line.substr(0, colon)));
    counters.rx_bytes = field_u64(fields[0]);
    // Eight receive columns come first, so index 8 is the first transmit column, its bytes.
    counters.tx_bytes = field_u64(fields[8]);
    counters.loopback = is_loopback_interface(root, counters.name);
    interfaces.push_back(std::move(counters));
  }
  return interfaces;
}

// Loopback traffic is left out. An interface missing from `before` adds nothing, as its counters
// would cover time before the first reading; a counter that went down, as after a reset, adds
// nothing either.
ByteDeltas interface_deltas(const std::vector<InterfaceCounters>& before,
                            const std::vector<InterfaceCounters>& after) {
  ByteDeltas sum;
  for (const InterfaceCounters& now : after) {
    if (now.loopback) continue;
    const auto was = std::find_if(before.begin(), before.end(),
                                  [&](const InterfaceCounters& b) { return b.name == now.name; });
    if (was == before.end()) continue;
    if (now.rx_bytes > was->rx_bytes) sum.rx = saturating_add(sum.rx, now.rx_bytes - was->rx_bytes);
    if (now.tx_bytes > was->tx_bytes) sum.tx = saturating_add(sum.tx, now.tx_bytes - was->tx_bytes);
  }
  return sum;
}

std::vector<MountEntry> read_mounts(const fs::path& root) {
  std::vector<MountEntry> mounts;
  const auto text = read_proc_file(under(root, "/proc/self/mounts"));
  if (!text) return mounts;
  for (std::string_view line : split_lines(*text)) {
    const auto fields = split_fields(line);
    if (fields.size() < 3) continue;
    // Decoded only after the split, because a decoded space would have cut the field in two.
    mounts.push_back({decode_mount_field(fields[0]), decode_mount_field(fields[1]), std::string(fields[2])});
  }
  return mounts;
}

std::optional<DiskSpace> statvfs_disk_space(const std::string& mount_point) {
  struct statvfs st {};
  if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  DiskSpace space;
  // f_blocks counts units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes.
  space.total_bytes = saturating_mul(static_cast<std::uint64_t>(st.f_blocks), st.f_frsize);
  // f_bavail leaves out the blocks reserved for root, so total minus available is not exactly the
  // space in use.
  space.available_bytes = saturating_mul(static_cast<std::uint64_t>(st.f_bavail), st.f_frsize);
  return space;
}

bool is_removable_device(const fs::path& root, const std::string& device) {
  std::string disk = fs::path(device).filename().string();
  // The full name is tried first, because a whole disk such as nvme0n1 also ends in a digit and
  // must not be shortened.
  if (const auto flag = read_removable_flag(root, disk)) return *flag;
  // A partition: sdb1 -> sdb, nvme0n1p2 -> nvme0n1, mmcblk0p1 -> mmcblk0.
  while (!disk.empty() && disk.back() >= '0' && disk.back() <= '9') disk.pop_back();
  // The "p" is a separator only after a digit: nvme0n1p loses it, while sdp, left from sdp1, is a
  // disk name and keeps it.
  if (disk.size() >= 2 && disk.back() == 'p' && disk[disk.size() - 2] >= '0' && disk[disk.size() - 2] <= '9') {
    disk.pop_back();
  }
  return read_removable_flag(root, disk).value_or(false);
}

std::vector<Volume> list_volumes(const fs::path& root, const DiskSpaceFn& space) {
  std::vector<Volume> volumes;
  std::set<std::string> seen_mount_points;
  for (const MountEntry& m : read_mounts(root)) {
    // Tested before the mount point is recorded, so a skipped autofs entry does not hide the real
    // file system mounted over it at the same place.
    if (is_pseudo_file_system(m.fs_type)) continue;
    // A mount point listed twice (stacked mounts) is one volume.
    if (!seen_mount_points.insert(m.mount_point).second) continue;
    // With an empty `space` function no mount has figures, and the result is empty.
    const auto figures = space ? space(m.mount_point) : std::nullopt;
    if (!figures || figures->total_bytes == 0) continue;
    Volume v;
    v.mount_point = m.mount_point;
    v.mount_point_is_text = is_valid_utf8(m.mount_point);
    v.total_bytes = figures->total_bytes;
    v.available_bytes = figures->available_bytes;
    v.removable = is_removable_device(root, m.device);
    volumes.push_back(std::move(v));
  }
  return volumes;
}

std::optional<LoadAverage> read_load_average(const fs::path& root) {
  const auto text = read_proc_file(under(root, "/proc/loadavg"));
  if (!text) return std::nullopt;
  const auto fields = split_fields(trim(*text));
  if (fields.size() < 3) return std::nullopt;
  const auto one = parse_double(fields[0]);
  const auto five = parse_double(fields[1]);
  const auto fifteen = parse_double(fields[2]);
  if (!one || !five || !fifteen) return std::nullopt;
  return LoadAverage{*one, *five, *fifteen};
}

std::optional<std::uint64_t> read_uptime_seconds(const fs::path& root) {
  const auto text = read_proc_file(under(root, "/proc/uptime"));
  if (!text) return std::nullopt;
  const auto fields = split_fields(trim(*text));
  if (fields.empty()) return std::nullopt;
  const std::string_view first = fields[0];
  // "12345.67" gives 12345; without a point the whole field is parsed.
  return parse_u64(first.substr(0, first.find('.')));
}

HostIdentity read_host_identity(const fs::path& root) {
  HostIdentity id;
  id.hostname = read_trimmed(under(root, "/proc/sys/kernel/hostname"));
  id.kernel_release = read_trimmed(under(root, "/proc/sys/kernel/osrelease"));
  id.os_type = read_trimmed(under(root, "/proc/sys/kernel/ostype"));
  if (const auto text = read_proc_file(under(root, "/etc/os-release"))) {
    for (std::string_view line : split_lines(*text)) {
      // The last such line wins when there are several.
      if (line.substr(0, 12) == "PRETTY_NAME=") id.os_pretty_name = unquote_os_release(trim(line.substr(12)));
    }
  }
  if (const auto text = read_proc_file(under(root, "/proc/cpuinfo"))) {
    id.cpu_brand = platform::parse_cpuinfo_model_name(*text).value_or("");
    // Core ids repeat from one processor package to the next, so a core is the pair of both ids.
    // Two packages of four cores with two threads each give 16 entries but 8 pairs.
    std::set<std::pair<std::string, std::string>> cores;
    std::string physical_id;
    for (std::string_view line : split_lines(*text)) {
      const std::string_view key = trim(line.substr(0, line.find(':')));
      if (key == "physical id") {
        physical_id = value_after_colon(line);
      } else if (key == "core id") {
        // Pairs with the package id seen earlier in the same block, so "physical id" has to come
        // before "core id".
        cores.emplace(physical_id, value_after_colon(line));
      } else if (trim(line).empty()) {
        // A blank line ends one logical CPU's block; clearing the id keeps it from passing to the
        // next block.
        physical_id.clear();
      }
    }
    // Without "core id" lines the count keeps its initial value instead of being set to 0.
    if (!cores.empty()) id.physical_cores = static_cast<std::uint32_t>(cores.size());
  }
  return id;
}

}  // namespace norvix
