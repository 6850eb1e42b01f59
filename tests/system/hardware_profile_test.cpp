/*
 * Pins the hardware profile derived from a chip's brand text, its memory in bytes and the Metal
 * pool fraction, and the usable-memory figure computed from a total and a fraction. Fixed inputs
 * go straight into apple_silicon_config_for, so those expectations do not depend on the host. The
 * live case compares the detected profile with the platform's own readings instead, and has to set
 * the process-wide pool fraction to do so.
 */
#include "system/hardware_profile.h"

#include <gtest/gtest.h>

#include "base/metal_pool.h"
#include "platform/host.h"

namespace norvix {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

TEST(HardwareProfileTest, ChipFromBrandText) {
  struct Case {
    const char* brand;
    AppleChip chip;
  };
  const Case cases[] = {
      {"Apple M2 Pro", AppleChip::M2Pro},
      {"Apple M1", AppleChip::M1},
      {"Apple M4 Max", AppleChip::M4Max},
      {"Apple M3 Ultra", AppleChip::M3Ultra},
      {"Intel(R) Xeon(R) CPU @ 2.20GHz", AppleChip::Unknown},
      {"", AppleChip::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_apple_chip(c.brand), c.chip) << c.brand;
  }
  EXPECT_EQ(apple_chip_name(AppleChip::M2Pro), "M2Pro");
  EXPECT_EQ(apple_chip_name(AppleChip::Unknown), "Unknown");
}

TEST(HardwareProfileTest, MemoryInWholeGibWithSixteenAsFallback) {
  EXPECT_EQ(memory_gib_from_bytes(17179869184ull), 16u);
  // One byte short of 16 GiB gives 15, because the division drops the remainder instead of
  // rounding.
  EXPECT_EQ(memory_gib_from_bytes(17179869183ull), 15u);
  EXPECT_EQ(memory_gib_from_bytes(std::nullopt), 16u);
}

TEST(HardwareProfileTest, MaxChipBelowSixtyFourGib) {
  const AppleSiliconConfig c = apple_silicon_config_for("Apple M3 Max", 36 * kGiB, 0.9);
  EXPECT_EQ(c.chip, AppleChip::M3Max);
  EXPECT_EQ(c.memory_gb, 36u);
  EXPECT_EQ(c.max_kv_size, 4096u);
  EXPECT_EQ(c.cpu_threads, 12u);
  EXPECT_EQ(c.tier_code, 5);
  EXPECT_EQ(c.parallel.num_parallel, 2u);
  EXPECT_FLOAT_EQ(c.parallel.slot_share, 0.90f);
  EXPECT_EQ(c.parallel.slot_capacity, 128u);
  // The default pool fraction 0.9 compares equal as a float and earns one batch slot.
  EXPECT_EQ(c.max_batch_size, 3u);
  EXPECT_FLOAT_EQ(c.pool_fraction, 0.9f);
  EXPECT_FALSE(c.large_memory_tier);
}

TEST(HardwareProfileTest, UltraWithLargeMemory) {
  const AppleSiliconConfig c = apple_silicon_config_for("Apple M2 Ultra", 192 * kGiB, 0.9);
  // The smallest of the three limits decides: min(16, 21, 38) = 16.
  EXPECT_EQ(c.parallel.num_parallel, 16u);  // level 16; 3 + floor(2.5 * 6 * 1.20) = 21; GPU/2 = 38
  EXPECT_EQ(c.parallel.window_size, 12288u);
  EXPECT_EQ(c.parallel.slot_capacity, 1024u);
  EXPECT_FLOAT_EQ(c.parallel.slot_share, 0.82f);
  EXPECT_EQ(c.max_kv_size, 32768u);
  EXPECT_EQ(c.batch_size, 4u);
  EXPECT_EQ(c.max_batch_size, 9u);
  EXPECT_TRUE(c.ultra_tier);
  EXPECT_TRUE(c.large_memory_tier);

  // An Ultra with half the memory gets the same max_kv_size as the 192 GiB one above.
  const AppleSiliconConfig m5 = apple_silicon_config_for("Apple M5 Ultra", 96 * kGiB, 0.9);
  EXPECT_EQ(m5.max_kv_size, 32768u);
  const AppleSiliconConfig m4max = apple_silicon_config_for("Apple M4 Max", 64 * kGiB, 0.9);
  EXPECT_EQ(m4max.batch_size, 3u);
}

TEST(HardwareProfileTest, SmallPoolFractionShrinksTheProfile) {
  const AppleSiliconConfig base = apple_silicon_config_for("Apple M1", 16 * kGiB, 0.5);
  EXPECT_EQ(base.parallel.num_parallel, 1u);  // never below 1
  EXPECT_FLOAT_EQ(base.gpu_mem_frac, 0.82f);
  EXPECT_EQ(base.batch_size, 1u);
  EXPECT_EQ(base.max_batch_size, 1u);
  EXPECT_FLOAT_EQ(base.parallel.slot_share, 0.85f);

  // Between 0.62 and 0.68 only the shares move; the batch figures stay.
  const AppleSiliconConfig mid = apple_silicon_config_for("Apple M2 Ultra", 192 * kGiB, 0.65);
  // The expectation spells out the cut: a share of 0.75 less 0.03.
  EXPECT_FLOAT_EQ(mid.gpu_mem_frac, 0.75f - 0.03f);
  EXPECT_EQ(mid.batch_size, 4u);
  // One less than the 9 at fraction 0.9, since the extra slot for the default fraction is not
  // earned here.
  EXPECT_EQ(mid.max_batch_size, 8u);

  // Below 0.62 the batch falls to 2 and the maximum to batch + 2.
  const AppleSiliconConfig low = apple_silicon_config_for("Apple M2 Ultra", 192 * kGiB, 0.6);
  EXPECT_EQ(low.batch_size, 2u);
  EXPECT_EQ(low.max_batch_size, 4u);
}

// On this machine the brand names no Apple chip: the Base tier of Unknown.
TEST(HardwareProfileTest, UnknownChipUsesTheBaseTier) {
  const AppleSiliconConfig small = apple_silicon_config_for("AMD EPYC 7B13", 8 * kGiB, 0.9);
  EXPECT_EQ(small.chip, AppleChip::Unknown);
  EXPECT_EQ(small.max_kv_size, 2048u);
  EXPECT_EQ(small.cpu_threads, 4u);
  EXPECT_EQ(small.batch_size, 1u);
  EXPECT_EQ(small.max_batch_size, 2u);
  EXPECT_EQ(small.parallel.num_parallel, 1u);
  EXPECT_FLOAT_EQ(small.gpu_mem_frac, 0.88f);

  const AppleSiliconConfig big = apple_silicon_config_for("AMD EPYC 7B13", 64 * kGiB, 0.9);
  EXPECT_EQ(big.max_kv_size, 4096u);
  EXPECT_EQ(big.parallel.num_parallel, 2u);  // 1 + floor(1.5 * 1 * 1.0)
  EXPECT_EQ(big.parallel.window_size, 6144u);
  // These are two separate flags: 64 GiB on an unknown chip sets the one in `parallel` but not the
  // tier flag of the whole profile.
  EXPECT_TRUE(big.parallel.large_memory);
  EXPECT_FALSE(big.large_memory_tier);

  // Unreadable memory is not treated as zero; the profile is built as if for 16 GiB.
  const AppleSiliconConfig unread = apple_silicon_config_for("", std::nullopt, 0.9);
  EXPECT_EQ(unread.memory_gb, 16u);
}

TEST(HardwareProfileTest, LiveProfileOfThisMachine) {
  // The fraction is global, so it must be set before detection and put back right after it;
  // otherwise later tests in the same process would see 0.6.
  set_metal_memory_pool_fraction(0.6);
  const AppleSiliconConfig c = detect_apple_silicon_config();
  set_metal_memory_pool_fraction(kDefaultMetalMemoryPoolFraction);
  EXPECT_EQ(c.chip, detect_apple_chip(platform::chip_name()));
  EXPECT_EQ(c.memory_gb, memory_gib_from_bytes(platform::total_memory_bytes()));
  EXPECT_FLOAT_EQ(c.pool_fraction, 0.6f);
}

// The result is the smaller of total minus reserve and total times fraction, with 512 as the
// floor. The reserve is the larger of 4096 and 12 % rounded up. For 65536 at 0.9 that gives 65536
// - 7865 = 57671, below the cap of 58982; at 0.5 the cap of 32768 is the smaller one. The floor
// applies even when it exceeds the total, as with 100.
TEST(HardwareProfileTest, UsableMetalMemory) {
  struct Case {
    std::uint64_t total;
    double fraction;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {16384, 0.9, 12288},  // reserve 4096 wins over 12 %
      {2048, 0.9, 512},     // reserve cut to total - 512
      {65536, 0.9, 57671},  // reserve ceil(7864.32) = 7865
      {65536, 0.5, 32768},  // the pool cap is smaller
      {100, 0.9, 512},      // never below 512
      {0, 0.9, 512},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usable_metal_memory_mb(c.total, c.fraction), c.expected) << c.total << " " << c.fraction;
  }
}

}  // namespace
}  // namespace norvix
