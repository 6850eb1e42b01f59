/*
 * Drives the status sampler against a fake root folder of proc, sys and etc files plus an
 * in-memory table of disk space. A sample has two steps: begin_status_window reads the counters,
 * the test rewrites the files, and finish_status_window reads them again and turns the differences
 * into rates. Tests of figures that need a single reading pass an empty WindowStart and skip the
 * first step. The last test samples the real host and can therefore check only plausible ranges.
 */
#include "system/system_status.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace norvix {
namespace {

using test::write_file;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

// Builds a proc/stat text with one line per {busy, idle} pair, putting all busy ticks in the user
// column. The aggregate `cpu` line stays at zero, so usage taken from it instead of from the
// per-core lines would come out as 0 and fail the rate tests.
std::string stat_file(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& busy_idle) {
  std::string out = "cpu  0 0 0 0 0 0 0 0 0 0\n";
  for (std::size_t i = 0; i < busy_idle.size(); ++i) {
    // user nice system idle iowait irq softirq steal guest guest_nice
    out += "cpu" + std::to_string(i) + " " + std::to_string(busy_idle[i].first) + " 0 0 " +
           std::to_string(busy_idle[i].second) + " 0 0 0 0 0 0\n";
  }
  return out + "intr 1 2 3\nctxt 99\n";
}

// Lays out rows as in proc/net/dev: after two header lines, received bytes are the first of
// sixteen figures and sent bytes the ninth. The packet columns hold a constant 10, so reading a
// wrong column shows no traffic.
std::string net_dev(const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>& rows) {
  std::string out =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  for (const auto& [name, rx, tx] : rows) {
    out += "  " + name + ": " + std::to_string(rx) + " 10 0 0 0 0 0 0 " + std::to_string(tx) + " 10 0 0 0 0 0 0\n";
  }
  return out;
}

// A fake proc/sys/etc tree and a disk-space table keyed by mount point.
class FakeMachine {
 public:
  // The defaults describe a complete machine, so a test rewrites only the files it is about.
  FakeMachine() {
    write("proc/meminfo",
          "MemTotal:       16384000 kB\nMemFree:  100 kB\nMemAvailable:    4096000 kB\n"
          "SwapTotal:       2097152 kB\nSwapFree:        1048576 kB\n");
    write("proc/stat", stat_file({{0, 0}}));
    write("proc/net/dev", net_dev({{"lo", 0, 0}}));
    write("proc/self/mounts", "proc /proc proc rw 0 0\n/dev/sda1 / ext4 rw 0 0\n");
    write("proc/loadavg", "0.52 0.58 0.59 1/467 12345\n");
    write("proc/uptime", "35721.77 140212.55\n");
    write("proc/sys/kernel/hostname", "box\n");
    write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    write("proc/sys/kernel/ostype", "Linux\n");
    write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    // Processors 0 and 1 share core 0 and processor 2 sits on core 1, so three entries make two
    // distinct physical cores.
    write("proc/cpuinfo",
          "processor\t: 0\nmodel name\t: Test CPU @ 3GHz\nphysical id\t: 0\ncore id\t: 0\n\n"
          "processor\t: 1\nmodel name\t: Test CPU @ 3GHz\nphysical id\t: 0\ncore id\t: 0\n\n"
          "processor\t: 2\nmodel name\t: Test CPU @ 3GHz\nphysical id\t: 0\ncore id\t: 1\n\n");
    space_["/"] = {100 * kGiB, 40 * kGiB};
  }

  void write(const std::string& rel, const std::string& content) { write_file(dir_ / rel, content); }
  void set_space(const std::string& mount, DiskSpace space) { space_[mount] = space; }

  // The lambda captures `this`, so a source must not outlive its FakeMachine. It looks the table
  // up on each call, which lets a later set_space show in the next sample. A mount point without
  // an entry yields nullopt, like a volume whose space cannot be read.
  SystemSource source() const {
    return {dir_.path(), [this](const std::string& mount) -> std::optional<DiskSpace> {
              const auto it = space_.find(mount);
              if (it == space_.end()) return std::nullopt;
              return it->second;
            }};
  }

 private:
  test::TempDir dir_;
  std::map<std::string, DiskSpace> space_;
};

TEST(SystemStatusTest, CpuAndNetworkRatesOverTheWindow) {
  FakeMachine m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> zero(8, {0, 0});
  std::vector<std::pair<std::uint64_t, std::uint64_t>> later;
  // Each core advances by 100 ticks in total, so its busy ticks are its percentage. The overall
  // usage is the mean over the cores: (10 + 20 + ... + 80) / 8 = 45.
  for (std::uint64_t i = 1; i <= 8; ++i) later.push_back({10 * i, 100 - 10 * i});  // 10 %, 20 %, ... 80 %
  m.write("proc/stat", stat_file(zero));
  m.write("proc/net/dev", net_dev({{"lo", 1000, 1000}, {"eth0", 7000000, 500}, {"wlan0", 900, 900}}));
  const WindowStart start = begin_status_window(m.source());

  m.write("proc/stat", stat_file(later));
  // eth0 received 5,000,000 bytes; wlan0's counters went down (reset) and add nothing.
  m.write("proc/net/dev",
          net_dev({{"lo", 1000, 1000}, {"eth0", 12000000, 1500}, {"wlan0", 10, 10}, {"new0", 999, 999}}));
  // new0 has no starting count to subtract, so it adds nothing either; counting its 999 bytes
  // would raise both rates by 4995.
  const SystemStatus s = finish_status_window(m.source(), start);

  EXPECT_DOUBLE_EQ(s.cpu_usage_percent, 45.0);
  EXPECT_EQ(s.cpu_logical_cores, 8u);
  // 5,000,000 bytes become 25,000,000 per second, so the window counts as 0.2 s whatever time the
  // test itself took. The 1000 bytes sent by eth0 likewise give 5000.
  EXPECT_DOUBLE_EQ(s.network_rx_bytes_per_sec, 25000000.0);
  EXPECT_DOUBLE_EQ(s.network_tx_bytes_per_sec, 5000.0);
}

// Loopback traffic stays on the machine: it is left out of the rates,
// whether sysfs names the loopback device by its flags or only its usual name
// tells; a bridge or tunnel whose name merely starts like it still counts.
TEST(SystemStatusTest, NetworkRatesLeaveOutLoopbackOnly) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> flags;  // interface, /sys/class/net/<if>/flags
  };
  // In the interface flags, bit 0x8 marks loopback: 0x9 has it and 0x1003 does not.
  const Case cases[] = {
      {"flags from sysfs", {{"lo", "0x9\n"}, {"eth0", "0x1003\n"}, {"lowpan0", "0x1003\n"}, {"docker0", "0x1003\n"}}},
      {"no sysfs", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    for (const auto& [iface, flags] : c.flags) m.write("sys/class/net/" + iface + "/flags", flags);
    m.write("proc/net/dev", net_dev({{"lo", 1000, 1000}, {"eth0", 0, 0}, {"lowpan0", 0, 0}, {"docker0", 0, 0}}));
    const WindowStart start = begin_status_window(m.source());
    m.write("proc/net/dev",
            net_dev({{"lo", 1000 + 500000, 1000 + 500000}, {"eth0", 0, 0}, {"lowpan0", 2000, 0}, {"docker0", 0, 600}}));
    const SystemStatus s = finish_status_window(m.source(), start);
    // Over 0.2 s, the 2000 bytes received by lowpan0 give 10000 and the 600 sent by docker0 give
    // 3000. Counting lo would add 2,500,000 to each.
    EXPECT_DOUBLE_EQ(s.network_rx_bytes_per_sec, 10000.0);
    EXPECT_DOUBLE_EQ(s.network_tx_bytes_per_sec, 3000.0);
  }
}

TEST(SystemStatusTest, CpuThatDidNotAdvanceCountsZero) {
  FakeMachine m;
  m.write("proc/stat", stat_file({{50, 50}, {50, 50}}));
  const WindowStart start = begin_status_window(m.source());
  // Core 0 has no new ticks and core 1 has 100 busy ones. The stalled core counts as 0 % but stays
  // in the mean, (0 + 100) / 2 = 50; leaving it out would give 100.
  m.write("proc/stat", stat_file({{50, 50}, {150, 50}}));
  EXPECT_DOUBLE_EQ(finish_status_window(m.source(), start).cpu_usage_percent, 50.0);

  // With no core lines at all there is nothing to average, and the result must be 0 rather than a
  // division by zero.
  m.write("proc/stat", "");
  const WindowStart none = begin_status_window(m.source());
  EXPECT_DOUBLE_EQ(finish_status_window(m.source(), none).cpu_usage_percent, 0.0);
}

TEST(SystemStatusTest, MemoryAndGpuFigures) {
  FakeMachine m;
  // 3.5 MiB total, 1.25 MiB available: the percentage uses the bytes, not whole MiB.
  m.write("proc/meminfo", "MemTotal: 3584 kB\nMemAvailable: 1280 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  const SystemStatus s = finish_status_window(m.source(), {});
  EXPECT_EQ(s.memory_total_mb, 3u);
  EXPECT_EQ(s.memory_available_mb, 1u);
  EXPECT_EQ(s.memory_usage_mb, 2u);  // 2304 kB
  // The GPU figures repeat those of system memory. The usage is 2304 / 3584, about 64.3 %, whereas
  // whole MiB would give 2 / 3, about 66.7 %.
  EXPECT_EQ(s.gpu_memory_mb, s.memory_usage_mb);
  EXPECT_EQ(s.gpu_memory_available_mb, s.memory_available_mb);
  ASSERT_TRUE(s.gpu_usage_percent.has_value());
  EXPECT_DOUBLE_EQ(*s.gpu_usage_percent, 2304.0 / 3584.0 * 100.0);

  FakeMachine defaults;
  const SystemStatus d = finish_status_window(defaults.source(), {});
  // 16384000 kB / 1024 = 16000 MiB. Swap in use is total minus free: 2048 - 1024 = 1024.
  EXPECT_EQ(d.memory_total_mb, 16000u);
  EXPECT_EQ(d.swap_total_mb, 2048u);
  EXPECT_EQ(d.swap_used_mb, 1024u);

  m.write("proc/meminfo", "");
  const SystemStatus empty = finish_status_window(m.source(), {});
  EXPECT_EQ(empty.memory_total_mb, 0u);
  // A total of zero must not be divided by. The comparison also demands that a value is present,
  // since an empty optional never equals 0.0.
  EXPECT_EQ(empty.gpu_usage_percent, 0.0);
}

TEST(SystemStatusTest, DiskChoice) {
  const Volume root{"/", true, 100 * kGiB, 40 * kGiB, false};
  const Volume data{"/data", true, 900 * kGiB, 1 * kGiB, false};
  const Volume data2{"/data2", true, 900 * kGiB, 1 * kGiB, false};
  // This volume is fixed but too small to qualify, while the USB one is the largest of all and is
  // ruled out by being removable.
  const Volume small{"/boot", true, 512 * kMiB, 0, false};
  const Volume usb{"/media/usb", true, 2000 * kGiB, 0, true};
  struct Case {
    std::vector<Volume> volumes;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {{data, root}, "/"},              // the root volume wins over a larger one
      {{small, usb}, "/boot"},          // nothing qualifies: the first volume
      {{usb, data, small, data2}, "/data2"},  // largest fixed volume, later one on a tie
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto disk = choose_status_disk(c.volumes);
    ASSERT_EQ(disk.has_value(), c.chosen.has_value());
    // The assertion above has matched both optionals, so a disk here means c.chosen holds a value
    // too.
    if (disk) {
      EXPECT_EQ(disk->mount_point, *c.chosen);
    }
  }
}

TEST(SystemStatusTest, VolumesFromTheMountTable) {
  FakeMachine m;
  // The mount table writes special bytes as a backslash and three octal digits: \040 is a space,
  // and \377 is the byte 0xFF, which cannot occur in UTF-8.
  m.write("proc/self/mounts",
          "sysfs /sys sysfs rw 0 0\n"
          "tmpfs /run tmpfs rw 0 0\n"
          "/dev/sdb1 /media/my\\040stick vfat rw 0 0\n"
          "/dev/nvme0n1p2 /home ext4 rw 0 0\n"
          "/dev/sdc1 /mnt/\\377bad ext4 rw 0 0\n");
  // The removable flag belongs to the whole disk, so the partition suffix has to come off: sdb1
  // leads to sdb, and nvme0n1p2 to nvme0n1. sdc has no such file and still counts as fixed, as the
  // disk choice below relies on.
  m.write("sys/block/sdb/removable", "1\n");
  m.write("sys/block/nvme0n1/removable", "0\n");
  m.set_space("/media/my stick", {64 * kGiB, 0});
  m.set_space("/home", {500 * kGiB, 100 * kGiB});
  m.set_space("/mnt/\377bad", {900 * kGiB, 0});
  // /sys has a size in the table, so its absence from the list comes from its row being refused
  // and not from unknown space.
  m.set_space("/sys", {1, 1});
  const auto volumes = list_volumes(m.source().root, m.source().disk_space);
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[0].mount_point, "/media/my stick");
  EXPECT_TRUE(volumes[0].removable);
  EXPECT_FALSE(volumes[1].removable);
  EXPECT_FALSE(volumes[2].mount_point_is_text);

  // The largest fixed volume has a mount point that is not text: empty label, zero figures.
  const SystemStatus s = finish_status_window(m.source(), {});
  EXPECT_EQ(s.disk_mount_label, "");
  EXPECT_EQ(s.disk_total_mb, 0u);
  EXPECT_EQ(s.disk_used_mb, 0u);

  m.write("proc/self/mounts", "/dev/sda1 / ext4 rw 0 0\n");
  m.set_space("/", {100 * kGiB, 120 * kGiB});  // available above total: used is 0
  const SystemStatus root = finish_status_window(m.source(), {});
  EXPECT_EQ(root.disk_mount_label, "/");
  EXPECT_EQ(root.disk_total_mb, 102400u);
  // Used space is total minus available, held at 0; a plain unsigned subtraction of 120 GiB from
  // 100 GiB would wrap round to a huge figure.
  EXPECT_EQ(root.disk_used_mb, 0u);
}

TEST(SystemStatusTest, HostFiguresAndJsonShape) {
  FakeMachine m;
  SystemStatus s = finish_status_window(m.source(), {});
  EXPECT_EQ(s.hostname, "box");
  EXPECT_EQ(s.os_long_version, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(s.kernel_version, "6.1.0-18-amd64");
  EXPECT_EQ(s.uptime_seconds, 35721u);
  EXPECT_EQ(s.cpu_brand, "Test CPU @ 3GHz");
  EXPECT_EQ(s.cpu_physical_cores, 2u);
  EXPECT_DOUBLE_EQ(s.load_avg_one, 0.52);
  EXPECT_DOUBLE_EQ(s.load_avg_fifteen, 0.59);
  EXPECT_EQ(s.app_version, "1.0.6");

  // Without ids the physical count is unknown; without os-release the OS type stands in.
  m.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Arm\n");
  // The file still exists but has no PRETTY_NAME. Its NAME is not used; the text comes from
  // proc/sys/kernel/ostype.
  m.write("etc/os-release", "NAME=x\n");
  s = finish_status_window(m.source(), {});
  EXPECT_FALSE(s.cpu_physical_cores.has_value());
  EXPECT_EQ(s.os_long_version, "Linux");

  const nlohmann::ordered_json j = system_status_to_json(s);
  const std::vector<std::string> keys = {
      "cpu_usage_percent", "memory_usage_mb", "memory_available_mb", "memory_total_mb", "swap_used_mb",
      "swap_total_mb", "disk_mount_label", "disk_total_mb", "disk_used_mb", "network_rx_bytes_per_sec",
      "network_tx_bytes_per_sec", "hostname", "os_long_version", "kernel_version", "uptime_seconds",
      "cpu_brand", "cpu_logical_cores", "cpu_physical_cores", "load_avg_one", "load_avg_five",
      "load_avg_fifteen", "app_version", "gpu_usage_percent", "gpu_memory_mb", "gpu_memory_available_mb"};
  std::vector<std::string> got;
  for (const auto& item : j.items()) got.push_back(item.key());
  // The ordered JSON type keeps insertion order, so this fails on a moved key as well as on a
  // missing, extra or renamed one.
  EXPECT_EQ(got, keys);
  // An unknown core count keeps its key and becomes null, so the set of keys does not depend on
  // the machine.
  EXPECT_TRUE(j["cpu_physical_cores"].is_null());
  EXPECT_TRUE(j["gpu_memory_mb"].is_number_unsigned());
}

TEST(SystemStatusTest, LiveSampleOfThisMachine) {
  const SystemStatus s = sample_system_status();
  EXPECT_GT(s.memory_total_mb, 0u);
  EXPECT_LE(s.memory_available_mb, s.memory_total_mb);
  EXPECT_GT(s.cpu_logical_cores, 0u);
  EXPECT_GE(s.cpu_usage_percent, 0.0);
  EXPECT_LE(s.cpu_usage_percent, 100.0);
  // This needs a host whose chosen volume has a mount point that is valid text; otherwise the
  // label and the disk figures would be empty and zero.
  EXPECT_FALSE(s.disk_mount_label.empty());
  EXPECT_GT(s.disk_total_mb, 0u);
  EXPECT_FALSE(s.os_long_version.empty());
  EXPECT_FALSE(s.kernel_version.empty());
  EXPECT_GT(s.uptime_seconds, 0u);
}

}  // namespace
}  // namespace norvix
