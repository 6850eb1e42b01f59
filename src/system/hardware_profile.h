// The Apple Silicon hardware profile: which chip the program runs on, how much
// unified memory it has, and the runtime figures derived from the two (context
// size, batch figures, CPU threads, parallel slots, tier constants).
//
// The profile is a plain value recomputed on every use; nothing caches it.
// apple_silicon_config_for is a pure function and safe from any thread;
// detect_apple_silicon_config reads the live machine and the process-wide
// memory-pool fraction and is safe from any thread as well.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvix {

// Declaration order is the matching order of chip names.
enum class AppleChip {
  M5Ultra, M5Max, M5Pro, M5,
  M4Ultra, M4Max, M4Pro, M4,
  M3Ultra, M3Max, M3Pro, M3,
  M2Ultra, M2Max, M2Pro, M2,
  M1Ultra, M1Max, M1Pro, M1,
  Unknown,
};

enum class ChipClass { Base, Pro, Max, Ultra };

struct ChipSpec {
  std::uint32_t cpu_cores;
  std::uint32_t performance_cores;
  std::uint32_t efficiency_cores;
  std::uint32_t gpu_cores;
  std::uint32_t neural_engine_cores;
  std::uint32_t min_memory_gb;
  std::uint32_t max_memory_gb;
  float memory_bandwidth_gbps;
};

struct ParallelConfig {
  std::uint64_t num_parallel = 1;
  std::uint64_t slot_capacity = 64;
  std::uint64_t window_size = 4096;
  std::uint64_t const_a = 10;
  std::uint64_t const_b = 100;
  std::uint64_t const_c = 50;
  std::uint64_t const_d = 300;
  float slot_share = 0.90f;
  bool flag_a = true;
  bool large_memory = false;
  bool flag_b = true;
};

struct AppleSiliconConfig {
  std::uint64_t memory_gb = 0;
  std::uint64_t max_kv_size = 0;
  std::uint64_t batch_size = 0;
  std::uint64_t cpu_threads = 0;
  std::uint64_t tier_int_a = 0;
  std::uint64_t tier_int_b = 0;
  std::uint64_t tier_int_c = 0;
  float tier_frac_a = 0;
  float tier_frac_b = 0;
  float tier_frac_c = 0;
  bool tier_flag_a = true;
  std::uint64_t min_batch_size = 1;
  std::uint64_t max_batch_size = 0;
  std::uint64_t tier_int_d = 0;
  std::uint64_t tier_int_e = 0;
  float tier_frac_d = 0.85f;
  bool large_memory_tier = false;
  bool ultra_tier = false;
  ParallelConfig parallel;
  float gpu_mem_frac = 0;
  float pool_fraction = 0;
  bool tier_flag_b = true;
  bool tier_flag_c = true;
  bool tier_flag_d = true;
  AppleChip chip = AppleChip::Unknown;
  std::uint8_t tier_code = 0;
  bool tier_flag_e = false;
};

// "M5Ultra", ..., "Unknown".
std::string_view apple_chip_name(AppleChip chip);
ChipClass chip_class(AppleChip chip);
const ChipSpec& chip_spec(AppleChip chip);

// The first chip whose marketing name ("M2 Pro", ...) the brand text contains.
AppleChip detect_apple_chip(std::string_view brand);

// Memory in GiB (rounded down); 16 when the size is unknown.
std::uint64_t memory_gib_from_bytes(std::optional<std::uint64_t> bytes);

ParallelConfig optimize_parallel_config(AppleChip chip, std::uint64_t memory_gib);

// The whole profile from the chip's brand text, the memory size in bytes
// (nullopt when it could not be read) and the Metal memory-pool fraction.
AppleSiliconConfig apple_silicon_config_for(std::string_view chip_brand,
                                            std::optional<std::uint64_t> memory_bytes,
                                            double pool_fraction);

// The profile of this machine (chip name and memory from the platform layer)
// with the current Metal memory-pool fraction. Never fails.
AppleSiliconConfig detect_apple_silicon_config();

// Metal memory the runtime may use, in MB, for a total of total_mb and a pool fraction.
std::uint64_t usable_metal_memory_mb(std::uint64_t total_mb, double fraction);

}  // namespace norvix
