// Parsing of JSON that comes from outside the process (request bodies, worker
// reply lines, stored rows, log lines): the nesting depth is bounded before the
// text reaches the parser, so nothing later copies, dumps or walks a value
// recursively in proportion to the input. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvix {

// The deepest nesting of arrays and objects accepted from outside input.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Thrown by parse_json_bounded when the text nests deeper than allowed.
class JsonTooDeep : public std::runtime_error {
 public:
  explicit JsonTooDeep(std::size_t max_depth);
};

// The greatest nesting depth of arrays and objects outside strings, counted in
// one linear pass; stops counting once `limit` is passed. Text that is not
// JSON gets a depth too: the parser refuses it afterwards.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// json::parse after the depth check; throws JsonTooDeep or nlohmann's
// parse_error (both std::exception).
nlohmann::json parse_json_bounded(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// The parsed value, or nullopt for text that is not JSON or nests too deep.
std::optional<nlohmann::json> try_parse_json_bounded(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace norvix
