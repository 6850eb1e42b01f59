// The model memory budget: a cap on the memory the MLX runtime may take,
// read from OLLAMA_MAX_MEMORY, else VESMAR_MAX_MODEL_MEMORY, and turned into
// the process-wide Metal memory-pool fraction (base/metal_pool.h).
//
// Values are a number with an optional unit, spaces allowed anywhere:
// "gib" and "g" count 1024 MiB, "gb" 1000 MiB, "mib", "mb", "m" and no unit 1 MiB.
// Read once at start-up by the entry routine; the functions are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvix {

inline constexpr std::uint64_t kMinModelMemoryBudgetMib = 512;
inline constexpr std::uint64_t kMinTotalMemoryMib = 1024;

// The budget in MiB (rounded, at least 512); nullopt when the value is not a
// positive finite number with a known unit.
std::optional<std::uint64_t> parse_memory_budget_mib(std::string_view value);

// budget / total (total at least 1024 MiB), clamped to 0.5..0.98.
double memory_pool_fraction_for(std::uint64_t budget_mib, std::uint64_t total_mib);

// Applies one value as read from the environment (trimmed): sets the pool
// fraction and logs it, or logs a warning when the value is invalid. Answers
// the fraction that was set.
std::optional<double> apply_model_memory_budget(std::string_view value, std::uint64_t total_mib);

// Reads the two variables; when one has a value, applies it against the
// machine's total memory. Nothing happens when neither is set.
std::optional<double> apply_model_memory_budget_from_env();

}  // namespace norvix
