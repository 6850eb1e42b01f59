// The ranges of the sampling numbers a generation honours, checked wherever a
// caller hands them in (HTTP chat and completions, the batch command, a load
// test's generation options). Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvix {

// nullopt when `value` of `field` ("temperature": 0 to 2, "top_p": 0 to 1)
// is in range, else the refusal naming the field: "temperature must be
// between 0 and 2, got -1". A field without a range is always in range.
// `value` is the number as the caller sent it, before any rounding to the
// 32-bit float the sampler takes: 2.0000001 rounds to 2 and is still refused.
std::optional<std::string> sampling_range_error(std::string_view field, double value);

}  // namespace norvix
