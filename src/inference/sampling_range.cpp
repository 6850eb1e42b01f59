#include "inference/sampling_range.h"

#include <array>
#include <charconv>

namespace norvix {
namespace {

struct SamplingRange {
  std::string_view field;
  double min;
  double max;
  std::string_view text;  // "between 0 and 2"
};

// The ranges OpenAI documents and refuses outside of: a negative temperature
// scrambles the sampler's distribution, and a top_p outside 0..1 is no share.
constexpr std::array<SamplingRange, 2> kSamplingRanges{{
    {"temperature", 0.0, 2.0, "between 0 and 2"},
    {"top_p", 0.0, 1.0, "between 0 and 1"},
}};

std::string shortest(double value) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return std::string(buf, end);
}

}  // namespace

std::optional<std::string> sampling_range_error(std::string_view field, double value) {
  for (const auto& range : kSamplingRanges) {
    if (range.field != field) continue;
    if (value >= range.min && value <= range.max) return std::nullopt;
    return std::string(field) + " must be " + std::string(range.text) + ", got " + shortest(value);
  }
  return std::nullopt;
}

}  // namespace norvix
