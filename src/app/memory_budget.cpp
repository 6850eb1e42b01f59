/*
 * Turns a size written by hand, such as "24g", into a share of the machine's memory and sets that
 * share as the process-wide Metal pool fraction. The environment lookup passes the raw text and
 * the RAM size to the apply step, which parses the text to MiB, divides by the RAM and stores the
 * clamped quotient. Text that does not parse ends this path before anything is set, so the earlier
 * fraction stays in force.
 */
#include "app/memory_budget.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/env.h"
#include "base/log.h"
#include "base/metal_pool.h"
#include "base/text.h"
#include "platform/host.h"

namespace norvix {
namespace {

constexpr std::string_view kTarget = "tarvel::inference_limits";

struct Unit {
  std::string_view suffix;
  double mib;
};
// Matched in this order; the first suffix that ends the value wins.
constexpr Unit kUnits[] = {{"gib", 1024}, {"gb", 1000}, {"mib", 1}, {"mb", 1}, {"g", 1024}, {"m", 1}};

std::optional<double> parse_positive_decimal(std::string_view s) {
  // One leading '+' is allowed; from_chars takes '-' itself (and a negative is refused below).
  if (s.starts_with('+')) s.remove_prefix(1);
  // With one plus already removed, this refuses a second sign, as in "++5" or "+-5".
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The number must use up the whole text, so "12x" is refused rather than read as 12.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  // from_chars also accepts "inf" and "nan", which must not reach the arithmetic.
  if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::uint64_t> parse_memory_budget_mib(std::string_view value) {
  std::string text;
  for (const char c : trim(value)) {
    // Inner spaces go, so "1 6 g" reads as "16g"; an inner tab stays and makes the number fail.
    if (c != ' ') text += c;
  }
  text = ascii_lower(text);
  if (text.empty()) return std::nullopt;
  std::string_view number = text;
  double multiplier = 1;
  for (const Unit& unit : kUnits) {
    if (number.ends_with(unit.suffix)) {
      number.remove_suffix(unit.suffix.size());
      multiplier = unit.mib;
      break;
    }
  }
  const auto n = parse_positive_decimal(number);
  if (!n) return std::nullopt;
  // Clamp in floating point before converting: "1e30g" is a valid, huge budget.
  constexpr double kMaxMib = 9.0e15;  // below 2^63 and exactly representable
  // "1.5g" gives 1.5 * 1024 = 1536; "0.2" rounds to 0 and the next line lifts it to 512.
  const double mib = std::min(std::round(*n * multiplier), kMaxMib);
  return std::max(static_cast<std::uint64_t>(mib), kMinModelMemoryBudgetMib);
}

double memory_pool_fraction_for(std::uint64_t budget_mib, std::uint64_t total_mib) {
  const double total = static_cast<double>(std::max(total_mib, kMinTotalMemoryMib));
  // 12288 of 16384 MiB gives 0.75, while 4096 of 16384 is 0.25 and is raised to 0.5.
  return std::clamp(static_cast<double>(budget_mib) / total, kMinMetalMemoryPoolFraction,
                    kMaxMetalMemoryPoolFraction);
}

std::optional<double> apply_model_memory_budget(std::string_view value, std::uint64_t total_mib) {
  const auto budget = parse_memory_budget_mib(value);
  if (!budget) {
    log::warn(kTarget, "ignored invalid OLLAMA_MAX_MEMORY: " + std::string(value));
    return std::nullopt;
  }
  // The same floor as in memory_pool_fraction_for, repeated so that the log shows the total really
  // divided by.
  const std::uint64_t total = std::max(total_mib, kMinTotalMemoryMib);
  const double fraction = memory_pool_fraction_for(*budget, total);
  set_metal_memory_pool_fraction(fraction);
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.2f", fraction);
  log::info(kTarget, "OLLAMA_MAX_MEMORY/VESMAR_MAX_MODEL_MEMORY=" + std::string(value) +
                         " → Metal pool fraction " + shown + " (total RAM ~" + std::to_string(total) +
                         " MiB)");
  return fraction;
}

std::optional<double> apply_model_memory_budget_from_env() {
  const auto value = read_env_pair("OLLAMA_MAX_MEMORY", "VESMAR_MAX_MODEL_MEMORY");
  if (!value) return std::nullopt;
  // An unknown RAM size counts as 0 and is then floored to 1024 MiB, so a budget of 1024 or more
  // gets the top fraction.
  return apply_model_memory_budget(*value, platform::total_memory_mib().value_or(0));
}

}  // namespace norvix
