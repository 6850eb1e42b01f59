/*
 * Turns a chip's brand text, a memory size and a Metal pool fraction into runtime figures by table
 * lookup plus small corrections. The brand text picks a row of kChips; that row's class and the
 * memory then pick a row of kTiers, which tier_config copies and patches for particular chips.
 * optimize_parallel_config works out the slot count separately, and apply_pool_fraction adjusts
 * both results, so it has to run last. Both tables are constant and indexed by enum value, so
 * their row order must follow the enums. usable_metal_memory_mb stands apart and computes a memory
 * budget from its two arguments alone.
 */
#include "system/hardware_profile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/log.h"
#include "base/metal_pool.h"
#include "platform/host.h"

namespace norvix {
namespace {

// One chip's fixed facts. cpu_threads comes from spec.performance_cores, one limit on the slot
// count from spec.gpu_cores, and device_factor scales the slot count on machines with 64 GiB or
// more.
struct ChipRow {
  AppleChip chip;
  std::string_view name;
  std::string_view marketing_name;
  ChipClass klass;
  ChipSpec spec;
  double device_factor;
};

// Rows must stand in AppleChip order, because row_of indexes by enum value. Within a generation
// the suffixed names must precede the plain one: "Apple M4 Max" also contains "M4", so an earlier
// M4 row would win the scan in detect_apple_chip.
constexpr std::array<ChipRow, 21> kChips{{
    {AppleChip::M5Ultra, "M5Ultra", "M5 Ultra", ChipClass::Ultra, {32, 24, 8, 80, 32, 64, 256, 820}, 1.38},
    {AppleChip::M5Max, "M5Max", "M5 Max", ChipClass::Max, {16, 12, 4, 40, 16, 36, 128, 546}, 1.32},
    {AppleChip::M5Pro, "M5Pro", "M5 Pro", ChipClass::Pro, {14, 10, 4, 20, 16, 24, 64, 273}, 1.12},
    {AppleChip::M5, "M5", "M5", ChipClass::Base, {10, 4, 6, 10, 16, 16, 32, 120}, 1.06},
    {AppleChip::M4Ultra, "M4Ultra", "M4 Ultra", ChipClass::Ultra, {32, 24, 8, 80, 32, 64, 192, 819}, 1.28},
    {AppleChip::M4Max, "M4Max", "M4 Max", ChipClass::Max, {16, 12, 4, 40, 16, 36, 128, 546}, 1.25},
    {AppleChip::M4Pro, "M4Pro", "M4 Pro", ChipClass::Pro, {14, 10, 4, 20, 16, 24, 48, 273}, 1.10},
    {AppleChip::M4, "M4", "M4", ChipClass::Base, {10, 4, 6, 10, 16, 16, 32, 120}, 1.03},
    {AppleChip::M3Ultra, "M3Ultra", "M3 Ultra", ChipClass::Ultra, {32, 24, 8, 80, 32, 64, 192, 800}, 1.30},
    {AppleChip::M3Max, "M3Max", "M3 Max", ChipClass::Max, {16, 12, 4, 40, 16, 36, 128, 400}, 1.15},
    {AppleChip::M3Pro, "M3Pro", "M3 Pro", ChipClass::Pro, {12, 6, 6, 18, 16, 18, 36, 150}, 1.05},
    {AppleChip::M3, "M3", "M3", ChipClass::Base, {8, 4, 4, 10, 16, 8, 24, 100}, 1.02},
    {AppleChip::M2Ultra, "M2Ultra", "M2 Ultra", ChipClass::Ultra, {24, 16, 8, 76, 32, 64, 192, 800}, 1.20},
    {AppleChip::M2Max, "M2Max", "M2 Max", ChipClass::Max, {12, 8, 4, 38, 16, 32, 96, 400}, 1.10},
    {AppleChip::M2Pro, "M2Pro", "M2 Pro", ChipClass::Pro, {12, 8, 4, 19, 16, 16, 32, 200}, 1.04},
    {AppleChip::M2, "M2", "M2", ChipClass::Base, {8, 4, 4, 10, 16, 8, 24, 100}, 1.00},
    {AppleChip::M1Ultra, "M1Ultra", "M1 Ultra", ChipClass::Ultra, {20, 16, 4, 64, 32, 64, 128, 800}, 1.08},
    {AppleChip::M1Max, "M1Max", "M1 Max", ChipClass::Max, {10, 8, 2, 32, 16, 32, 64, 400}, 1.02},
    {AppleChip::M1Pro, "M1Pro", "M1 Pro", ChipClass::Pro, {10, 8, 2, 16, 16, 16, 32, 200}, 1.00},
    {AppleChip::M1, "M1", "M1", ChipClass::Base, {8, 4, 4, 8, 16, 8, 16, 68}, 1.00},
    // The unknown chip never matches a brand text; it is the fallback.
    {AppleChip::Unknown, "Unknown", "", ChipClass::Base, {8, 4, 4, 8, 8, 8, 16, 100}, 1.00},
}};

constexpr std::string_view kLogTarget = "tarvel::config::apple_silicon";

std::string two_decimals(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// There is no range check, so chip must be a declared enumerator. The reference points into the
// constant table and stays valid for the whole run, as does the one chip_spec hands out.
const ChipRow& row_of(AppleChip chip) { return kChips[static_cast<std::size_t>(chip)]; }

enum class Tier { Base, Pro, MaxSmall, MaxLarge, UltraSmall, UltraLarge };

// The tier figures before the pool-fraction adjustments. Figures that also
// depend on the exact chip or memory are patched in tier_config below.
struct TierRow {
  std::uint64_t max_kv_size;
  std::uint64_t batch_size;
  std::uint64_t tier_int_a, tier_int_b, tier_int_c;
  float tier_frac_a, tier_frac_b, tier_frac_c;
  std::uint64_t max_batch_size;
  std::uint64_t tier_int_d, tier_int_e;
  bool large_memory_tier;
  bool ultra_tier;
  float gpu_mem_frac;
  std::uint8_t tier_code;
  bool tier_flag_e;
};

// Rows follow the order of Tier, which tier_config uses as the index; a new tier needs its row at
// the same position.
constexpr std::array<TierRow, 6> kTiers{{
    {4096, 1, 4, 480, 90, 0.05f, 0.15f, 0.80f, 1, 250, 80, false, false, 0.88f, 4, false},
    {4096, 1, 5, 600, 120, 0.10f, 0.20f, 0.70f, 2, 200, 60, false, false, 0.85f, 4, false},
    {4096, 1, 5, 600, 60, 0.05f, 0.15f, 0.80f, 2, 200, 60, false, false, 0.90f, 5, true},
    {8192, 2, 8, 1200, 120, 0.10f, 0.20f, 0.70f, 4, 150, 50, true, false, 0.82f, 4, true},
    {16384, 2, 10, 1800, 180, 0.15f, 0.25f, 0.60f, 4, 120, 40, true, true, 0.80f, 4, true},
    {32768, 4, 10, 3600, 300, 0.20f, 0.30f, 0.50f, 8, 100, 30, true, true, 0.75f, 1, true},
}};

// Memory splits only the Max and Ultra classes, at 64 and 128 GiB inclusive: a Max with 64 GiB is
// MaxLarge, one with 48 is MaxSmall. base_slots uses the same cut points.
Tier tier_of(AppleChip chip, std::uint64_t memory_gib) {
  switch (chip_class(chip)) {
    case ChipClass::Base: return Tier::Base;
    case ChipClass::Pro: return Tier::Pro;
    case ChipClass::Max: return memory_gib >= 64 ? Tier::MaxLarge : Tier::MaxSmall;
    case ChipClass::Ultra: return memory_gib >= 128 ? Tier::UltraLarge : Tier::UltraSmall;
  }
  return Tier::Base;
}

// Leaves parallel and pool_fraction at their defaults; apple_silicon_config_for fills them
// afterwards.
AppleSiliconConfig tier_config(AppleChip chip, std::uint64_t memory_gib) {
  const Tier tier = tier_of(chip, memory_gib);
  const TierRow& row = kTiers[static_cast<std::size_t>(tier)];
  const std::uint64_t perf = chip_spec(chip).performance_cores;

  AppleSiliconConfig c;
  c.memory_gb = memory_gib;
  c.max_kv_size = row.max_kv_size;
  c.batch_size = row.batch_size;
  c.cpu_threads = perf;
  c.tier_int_a = row.tier_int_a;
  c.tier_int_b = row.tier_int_b;
  c.tier_int_c = row.tier_int_c;
  c.tier_frac_a = row.tier_frac_a;
  c.tier_frac_b = row.tier_frac_b;
  c.tier_frac_c = row.tier_frac_c;
  c.max_batch_size = row.max_batch_size;
  c.tier_int_d = row.tier_int_d;
  c.tier_int_e = row.tier_int_e;
  c.large_memory_tier = row.large_memory_tier;
  c.ultra_tier = row.ultra_tier;
  c.gpu_mem_frac = row.gpu_mem_frac;
  c.tier_code = row.tier_code;
  c.tier_flag_e = row.tier_flag_e;
  c.chip = chip;

  // The patches must follow the row copy, which would otherwise overwrite them. An M4 Max with 64
  // GiB gets batch_size 3 instead of the row's 2, and an M5 Ultra with 128 GiB gets max_kv_size
  // 65536 instead of 32768.
  switch (tier) {
    case Tier::Base:
      // A 16 GiB base chip gets 2048, half the row's figure; from 24 GiB it keeps 4096.
      c.max_kv_size = memory_gib < 24 ? 2048 : 4096;
      c.cpu_threads = std::max<std::uint64_t>(perf, 2);
      break;
    case Tier::Pro:
      c.tier_flag_e = chip == AppleChip::M5Pro || chip == AppleChip::M4Pro;
      break;
    case Tier::MaxLarge:
      if (chip == AppleChip::M5Max || chip == AppleChip::M4Max) c.batch_size = 3;
      break;
    case Tier::UltraSmall:
      if (chip == AppleChip::M5Ultra) c.max_kv_size = 32768;
      break;
    case Tier::UltraLarge:
      if (chip == AppleChip::M5Ultra) c.max_kv_size = 65536;
      break;
    case Tier::MaxSmall:
      break;
  }
  return c;
}

// A smaller Metal pool leaves less room for parallel work and batches; the
// default pool (0.9 and above) earns one more batch slot.
void apply_pool_fraction(AppleSiliconConfig& c, float f) {
  c.pool_fraction = f;
  if (f < 0.58f) {
    // The count arrives as at least 1, so the unsigned subtraction cannot wrap, and a single slot
    // stays a single slot.
    c.parallel.num_parallel = std::max<std::uint64_t>(c.parallel.num_parallel - 1, 1);
    c.parallel.slot_share = std::max(c.parallel.slot_share - 0.05f, 0.70f);
    c.gpu_mem_frac = std::max(c.gpu_mem_frac - 0.06f, 0.58f);
  } else if (f < 0.68f) {
    c.parallel.slot_share = std::max(c.parallel.slot_share - 0.02f, 0.75f);
    c.gpu_mem_frac = std::max(c.gpu_mem_frac - 0.03f, 0.62f);
  }
  // A second ladder with its own limits, so one fraction can trigger both: 0.60 takes the middle
  // branch above and the batch cut here. From 0.68 up to just under 0.9 neither ladder changes
  // anything.
  if (f < 0.62f) {
    c.batch_size = c.batch_size >= 2 ? 2 : 1;
    // Uses the batch_size just lowered: for UltraLarge, 4 becomes 2 and max_batch_size drops from
    // 8 to 4.
    c.max_batch_size = std::min(c.batch_size + 2, c.max_batch_size);
  } else if (f >= 0.9f) {
    c.max_batch_size += 1;
  }
}

// Slot ceiling by memory alone. Upper bounds are inclusive, unlike the other memory ladders here:
// exactly 64 GiB gives 4, while 65 gives 8.
std::uint64_t memory_level(std::uint64_t m) {
  if (m <= 16) return 1;
  if (m <= 32) return 2;
  if (m <= 64) return 4;
  if (m <= 128) return 8;
  if (m <= 256) return 16;
  return 32;
}

std::uint64_t base_slots(ChipClass klass, std::uint64_t m) {
  switch (klass) {
    case ChipClass::Base: return 1;
    case ChipClass::Pro: return 2;
    case ChipClass::Max: return m >= 64 ? 4 : 2;
    case ChipClass::Ultra: return m >= 128 ? 6 : 4;
  }
  return 1;
}

// Consulted only from 64 GiB upwards, so the first branch in effect covers 64 to 127.
double memory_factor(std::uint64_t m) {
  if (m < 128) return 1.5;
  if (m < 192) return 2.0;
  if (m < 256) return 2.5;
  if (m < 512) return 3.0;
  if (m < 1024) return 4.0;
  return 1.0;
}

std::uint64_t large_memory_bonus(std::uint64_t m) {
  if (m < 128) return 1;
  if (m < 192) return 2;
  if (m < 256) return 3;
  if (m < 512) return 4;
  return 6;
}

// The order of tests matters: 256 GiB decides for every class, and the Ultra test must precede the
// general 128 one. With 192 GiB an Ultra gets 12288 and a Max 8192.
std::uint64_t window_size_for(ChipClass klass, std::uint64_t m) {
  if (m >= 256) return 16384;
  if (klass == ChipClass::Ultra && m >= 128) return 12288;
  if (m >= 128) return 8192;
  if (m >= 64) return 6144;
  return 4096;
}

float slot_share_for(std::uint64_t n) {
  if (n <= 2) return 0.90f;
  if (n <= 4) return 0.88f;
  if (n <= 8) return 0.85f;
  if (n <= 16) return 0.82f;
  return 0.80f;
}

}  // namespace

std::string_view apple_chip_name(AppleChip chip) { return row_of(chip).name; }
ChipClass chip_class(AppleChip chip) { return row_of(chip).klass; }
const ChipSpec& chip_spec(AppleChip chip) { return row_of(chip).spec; }

// The search is case-sensitive and accepts the name anywhere in the text. A brand without a listed
// name yields Unknown, whose row supplies Base-class figures.
AppleChip detect_apple_chip(std::string_view brand) {
  for (const ChipRow& row : kChips) {
    if (!row.marketing_name.empty() && brand.find(row.marketing_name) != std::string_view::npos) {
      return row.chip;
    }
  }
  return AppleChip::Unknown;
}

// The shift drops the remainder, so one byte under 24 GiB counts as 23 and falls below the 24 GiB
// limit in tier_config. A known size of zero stays 0.
std::uint64_t memory_gib_from_bytes(std::optional<std::uint64_t> bytes) {
  return bytes ? (*bytes >> 30) : 16;
}

// Takes the smallest of three limits: the memory level, the class-based count and half the GPU
// cores. For an M4 Max with 128 GiB, base 4 times 2.0 times 1.25 is 10, plus bonus 2 is 12; the
// level is 8 and half the GPU cores 20, so 8 slots result, with capacity 512, window 8192 and
// share 0.85.
ParallelConfig optimize_parallel_config(AppleChip chip, std::uint64_t m) {
  const ChipClass klass = chip_class(chip);
  const std::uint64_t level = memory_level(m);
  const std::uint64_t base = base_slots(klass, m);
  std::uint64_t optimized = base;
  if (m >= 64) {
    const double product = memory_factor(m) * static_cast<double>(base) * row_of(chip).device_factor;
    // The product is floored before the bonus is added: an M4 Max with 64 GiB gives 1.5 * 4 * 1.25
    // = 7.5, hence 7 + 1 = 8, which the level then cuts to 4.
    optimized = large_memory_bonus(m) + static_cast<std::uint64_t>(std::floor(product));
    NVX_LOG_DEBUG(kLogTarget, "Large memory optimization: base=" + std::to_string(base) +
                                  ", memory_mult=" + two_decimals(memory_factor(m)) +
                                  ", device_mult=" + two_decimals(row_of(chip).device_factor) +
                                  ", model_adj=" + two_decimals(1.0) + ", bonus=" +
                                  std::to_string(large_memory_bonus(m)) + ", result=" + std::to_string(optimized));
  }
  const std::uint64_t gpu_half = std::max<std::uint64_t>(chip_spec(chip).gpu_cores / 2, 1);
  const std::uint64_t n = std::min({level, optimized, gpu_half});

  NVX_LOG_INFO(kLogTarget, "Smart parallel config: device=" + std::string(apple_chip_name(chip)) +
                               ", memory=" + std::to_string(m) + "GB, base_slots=" + std::to_string(base) +
                               ", optimized_slots=" + std::to_string(optimized) +
                               ", final_slots=" + std::to_string(n));

  ParallelConfig p;
  p.num_parallel = n;
  // Grows by 64 per slot and reaches the 1024 cap at 16 slots.
  p.slot_capacity = std::min<std::uint64_t>(64 * n, 1024);
  p.window_size = window_size_for(klass, m);
  p.slot_share = slot_share_for(n);
  p.large_memory = m >= 64;
  return p;
}

AppleSiliconConfig apple_silicon_config_for(std::string_view chip_brand,
                                            std::optional<std::uint64_t> memory_bytes,
                                            double pool_fraction) {
  const AppleChip chip = detect_apple_chip(chip_brand);
  const std::uint64_t memory_gib = memory_gib_from_bytes(memory_bytes);
  AppleSiliconConfig c = tier_config(chip, memory_gib);
  c.parallel = optimize_parallel_config(chip, memory_gib);
  // Must follow the parallel assignment, which would otherwise undo its slot changes. Narrowing to
  // float makes a fraction of 0.9 equal to the 0.9f limit, so it earns the extra batch slot.
  apply_pool_fraction(c, static_cast<float>(pool_fraction));
  NVX_LOG_DEBUG(kLogTarget, "Metal pool overrides: pool=" + two_decimals(c.pool_fraction) +
                                ", batch_size=" + std::to_string(c.batch_size) +
                                ", num_parallel=" + std::to_string(c.parallel.num_parallel) +
                                ", gpu_mem_frac=" + two_decimals(c.gpu_mem_frac));
  return c;
}

AppleSiliconConfig detect_apple_silicon_config() {
  const std::string brand = platform::chip_name();
  const std::optional<std::uint64_t> bytes = platform::total_memory_bytes();
  log::info(kLogTarget, "检测到设备: " + std::string(apple_chip_name(detect_apple_chip(brand))) +
                            ", 内存: " + std::to_string(memory_gib_from_bytes(bytes)) + "GB");
  return apple_silicon_config_for(brand, bytes, metal_memory_pool_fraction());
}

// Holds back 12 percent of the total, rounded up and at least 4096 MB, then returns the smaller of
// the remainder and the pool cap. With 16384 MB and 0.9, 12 percent is 1967, so 4096 is reserved
// and 12288 remains; the cap is 14745, so 12288 is returned. With 0.5 the cap of 8192 decides.
std::uint64_t usable_metal_memory_mb(std::uint64_t total_mb, double fraction) {
  // Limits the reserve so that 512 MB remains: a total of 2048 gives up 1536, not 4096. Below 512
  // the unsigned subtraction would wrap, so the reserve is zero there and the final max returns
  // 512.
  const std::uint64_t above_floor = total_mb < 512 ? 0 : total_mb - 512;
  const auto twelve_percent = static_cast<std::uint64_t>(std::ceil(static_cast<double>(total_mb) * 0.12));
  const std::uint64_t reserve = std::min(above_floor, std::max<std::uint64_t>(twelve_percent, 4096));
  const std::uint64_t available = total_mb - reserve;
  double cap_f = std::floor(fraction * static_cast<double>(total_mb));
  // Clamp in floating point before converting: a negative, huge or NaN product must not wrap.
  if (!(cap_f >= 0.0)) cap_f = 0.0;
  // This is the largest double below 2^64; converting a larger one to uint64 would be undefined.
  cap_f = std::min(cap_f, 18446744073709549568.0);
  const auto cap = static_cast<std::uint64_t>(cap_f);
  return std::max<std::uint64_t>(std::min(available, cap), 512);
}

}  // namespace norvix
