// Reading a JSON number into a narrower type with its range checked, so that
// a value the type cannot hold is refused instead of converted.
//
// Pure functions; any thread.
#pragma once

#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace norvix {

// Half-way between the largest float and 2^128: a number below it in
// magnitude rounds to a finite float (3.4028235e38, how most languages print
// the largest float, is one), a number at or above it to infinity.
inline constexpr double kFloatRoundingLimit = 0x1.ffffffp+127;

// The number as a 32-bit float, rounded to nearest; nullopt when `value` is
// not a number or rounds to an infinite float (1e300 would). A decimal is
// first read to the nearest double, so a decimal within half a double step of
// the limit counts as the limit.
inline std::optional<float> json_f32(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  const double d = value.get<double>();
  if (!(std::fabs(d) < kFloatRoundingLimit)) return std::nullopt;
  constexpr double kMax = std::numeric_limits<float>::max();
  // Past the largest float but below the limit: rounds down to it (converting
  // a double outside the float range is undefined behaviour).
  if (std::fabs(d) > kMax) return static_cast<float>(std::copysign(kMax, d));
  return static_cast<float>(d);
}

}  // namespace norvix
