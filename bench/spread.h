// Min / median / max of the ratios from interleaved benchmark rounds, so one
// burst of other load on the machine shows as spread instead of a verdict.
#pragma once

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace norvix::bench {

struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

inline double median(std::vector<double> values) { return spread_of(std::move(values)).median; }

// One line: the label, then min, median and max with `decimals` digits and the unit.
inline void print_spread(const char* label, std::vector<double> values, const char* unit, int decimals) {
  const auto s = spread_of(std::move(values));
  std::printf("%-38s min %.*f, median %.*f, max %.*f %s\n", label, decimals, s.min, decimals, s.median, decimals,
              s.max, unit);
}

}  // namespace norvix::bench
