// Facts about the machine that do not change while the program runs: total
// physical memory and the processor's name.
//
// Read from /proc on each call (nothing cached). The parse functions take the
// file's text so they can be checked against fixed samples. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvix::platform {

// MemTotal of /proc/meminfo in bytes; nullopt when it cannot be read.
std::optional<std::uint64_t> total_memory_bytes();
// total_memory_bytes() >> 20.
std::optional<std::uint64_t> total_memory_mib();
// The first "model name" of /proc/cpuinfo; empty when there is none.
std::string chip_name();
// Whether MLX's CPU backend follows MLX_CPU_THREADS / OMP_NUM_THREADS. The
// CPU build used here computes on one thread whatever they say, so thread
// count candidates differ only by noise.
bool mlx_cpu_threads_honoured();

// MemTotal (given in kB) of a meminfo text, in bytes.
std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo);
// The value of the first "model name" line of a cpuinfo text, trimmed.
std::optional<std::string> parse_cpuinfo_model_name(std::string_view cpuinfo);

}  // namespace norvix::platform
