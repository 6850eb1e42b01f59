// The memory preflight of a model load and the texts of its refusals, in one
// language each: what the model needs, the check it failed (the load budget
// the MLX memory limit allows, or the share of the memory free now that a
// load may take) and the advice that would actually help on this machine.
// Advice is given only when following it makes the load pass every check:
// each remedy (a higher limit, unloading the other models, freeing memory,
// or a combination) is tried against both checks first, and only the
// smallest combinations that pass are named.
//
// Pure functions over figures; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace norvix {

// A load may take this share of the memory free now (floor(available × 0.82)).
inline constexpr double kFreeMemoryShare = 0.82;

// The figures a load is judged by.
struct MemoryFigures {
  std::uint64_t model_mib = 0;      // the model's weights
  std::uint64_t slack_mib = 0;      // runtime slack (activations, KV cache)
  std::uint64_t others_mib = 0;     // the other loaded models
  std::uint64_t total_mib = 0;      // the machine's memory
  std::uint64_t available_mib = 0;  // free now
  double fraction = 0;              // the current MLX memory limit (share of memory)
  double highest_fraction = 0;      // the highest limit Settings allow
  // The load budget a limit allows on a machine of total_mib.
  std::function<std::uint64_t(std::uint64_t total_mib, double fraction)> budget;
};

// The refusal of the load, or nullopt when it passes both checks: what it
// needs (model, slack and the other models) within the budget of the current
// limit and within kFreeMemoryShare of the memory free now.
std::optional<std::string> memory_preflight_refusal(const MemoryFigures& figures, bool english);

}  // namespace norvix
