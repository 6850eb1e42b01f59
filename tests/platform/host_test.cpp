/*
 * Feeds literal samples to the meminfo and cpuinfo parsers, so those results don't depend on the
 * machine, then checks that the real memory readers work here and agree with each other.
 */
#include <gtest/gtest.h>

#include "platform/host.h"

namespace norvix::platform {
namespace {

TEST(Host, MeminfoTotal) {
  EXPECT_EQ(parse_meminfo_total("MemTotal:       32768000 kB\nMemFree: 1 kB\n"), 32768000ull * 1024);
  EXPECT_EQ(parse_meminfo_total("MemFree: 1 kB\nMemTotal: 16 kB"), 16384u);
  EXPECT_EQ(parse_meminfo_total("MemTotalX: 5 kB\n"), std::nullopt);
  EXPECT_EQ(parse_meminfo_total("MemTotal: lots kB\n"), std::nullopt);
  // The kB count itself fits in 64 bits; multiplying it by 1024 gives about 1.02e20, past the 2^64
  // limit of about 1.8e19.
  EXPECT_EQ(parse_meminfo_total("MemTotal: 99999999999999999 kB\n"), std::nullopt);  // would overflow
  EXPECT_EQ(parse_meminfo_total(""), std::nullopt);
}

TEST(Host, CpuinfoModelName) {
  const char* cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
      "model name\t: Intel(R) Xeon(R) CPU @ 2.00GHz\nprocessor\t: 1\nmodel name\t: other\n";
  EXPECT_EQ(parse_cpuinfo_model_name(cpuinfo), "Intel(R) Xeon(R) CPU @ 2.00GHz");
  EXPECT_EQ(parse_cpuinfo_model_name("processor : 0\nmodel : 85\n"), std::nullopt);
}

TEST(Host, ReadsThisMachine) {
  const auto mib = total_memory_mib();
  ASSERT_TRUE(mib);
  EXPECT_GT(*mib, 0u);
  EXPECT_EQ(*mib, *total_memory_bytes() >> 20);
}

}  // namespace
}  // namespace norvix::platform
