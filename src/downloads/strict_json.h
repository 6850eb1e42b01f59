// Strict JSON reading: a parse that refuses an object holding the same key
// twice (a DOM parse would silently keep one copy). Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace norvix {

// Parses the whole text as one JSON value. Errors are short English texts
// naming the fault ("duplicate key `name`", "syntax error at byte 12: ...").
Result<nlohmann::json, std::string> parse_json_no_duplicate_keys(std::string_view text);

}  // namespace norvix
