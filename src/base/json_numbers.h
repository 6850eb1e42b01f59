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

// The number as a 32-bit float; nullopt when `value` is not a number or its
// magnitude is past the largest float (1e300 would become infinite).
inline std::optional<float> json_f32(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  const double d = value.get<double>();
  if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max()))) return std::nullopt;
  return static_cast<float>(d);
}

}  // namespace norvix
