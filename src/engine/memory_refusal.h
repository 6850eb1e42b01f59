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
#include <string_view>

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

// How a load of these figures stands against the two checks: what it needs
// (model, slack and the other models) within the budget of the current limit
// and within kFreeMemoryShare of the memory free now. `machine_mib` is the
// most any load may take on this machine: the highest limit's budget, and
// kFreeMemoryShare of all its memory were all of it free.
struct MemoryJudgement {
  std::uint64_t need_mib = 0;
  std::uint64_t budget_mib = 0;
  std::uint64_t headroom_mib = 0;
  std::uint64_t machine_mib = 0;
  bool over_budget() const { return need_mib > budget_mib; }
  bool over_free_memory() const { return need_mib > headroom_mib; }
  bool fits() const { return !over_budget() && !over_free_memory(); }
  bool fits_machine() const { return need_mib <= machine_mib; }
};
MemoryJudgement judge_load_memory(const MemoryFigures& figures);

// The refusal of the load, or nullopt when it passes both checks
// (judge_load_memory).
std::optional<std::string> memory_preflight_refusal(const MemoryFigures& figures, bool english);

// The figures of a Hub repository not yet downloaded, on the machine that
// `machine` describes (its model, slack and others are replaced): its weights
// guessed from its name as a load guesses a model with nothing on disk, its
// runtime slack, and no other models (they can be unloaded first).
MemoryFigures repo_memory_figures(std::string_view repo_id, MemoryFigures machine);

}  // namespace norvix
