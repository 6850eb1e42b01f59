// The texts of a model load refused for memory, in one language each: what
// the model needs, the budget it was held to and the advice that would
// actually help on this machine (a higher MLX memory limit, or unloading the
// other models, only when that would make the model fit).
//
// Pure functions over figures; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace norvix {

// The figures of a load that needs more than the MLX memory limit allows.
struct BudgetShortfall {
  std::uint64_t need_mib = 0;    // weights + slack + the other loaded models
  std::uint64_t slack_mib = 0;   // runtime slack within need
  std::uint64_t others_mib = 0;  // the other loaded models within need
  std::uint64_t total_mib = 0;   // the machine's memory
  double fraction = 0;           // the current MLX memory limit (share of memory)
  std::uint64_t budget_mib = 0;  // what that limit allows, after the system reserve
  std::uint64_t reserve_cap_mib = 0;  // what any limit allows at most (memory less the system reserve)
  std::uint64_t highest_budget_mib = 0;  // what the highest limit allows
};

// The smallest whole percentage at or below the highest limit whose budget
// holds need_mib; 0 when no limit higher than the current one would.
unsigned limit_percent_that_fits(const BudgetShortfall& s, double highest_fraction);

// What would make the load fit: each is advised only when it would.
struct BudgetRemedy {
  unsigned raise_to_percent = 0;  // a higher limit alone (0: none would)
  bool unload = false;            // unloading the other models alone, at the current limit
  // Neither alone, but unloading the other models and this higher limit
  // together (0: not even both would).
  unsigned unload_and_raise_to_percent = 0;
};
BudgetRemedy budget_remedy(const BudgetShortfall& s, double highest_fraction);

std::string memory_budget_refusal(const BudgetShortfall& s, const BudgetRemedy& remedy, bool english);

// The load needs more than the memory available now can safely give.
std::string memory_headroom_refusal(std::uint64_t need_mib, std::uint64_t headroom_mib, std::uint64_t others_mib,
                                    bool english);

}  // namespace norvix
