// Number arguments of the command line: strict base-10 readers.
//
// A value is refused (never wrapped, clamped or reinterpreted) when it is not
// plain decimal text of its type: no sign, no blanks, no hex or octal forms,
// nothing outside the type's range. Leading zeros are ordinary decimal digits.
// A text starting with "-" is refused for every type: on this command line it
// reads as an option, as it would for any other argument. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvix::cli {

enum class NumberKind { U16, U32, Count, Int64, Decimal };

// The parser's error text for a value of this kind, or empty when it is valid.
std::string number_arg_error(NumberKind kind, std::string_view text);

// Readers for valid texts (nullopt exactly when number_arg_error is not empty).
std::optional<std::uint64_t> read_unsigned_arg(NumberKind kind, std::string_view text);
std::optional<std::int64_t> read_int64_arg(std::string_view text);
std::optional<double> read_decimal_arg(std::string_view text);

// An expiry in days from now (Unix seconds `now`): a valid int64 that is not
// negative and whose end time still fits in a signed 64-bit second count.
// Empty when valid, else the parser's error text.
std::string expiry_days_error(std::string_view text, std::int64_t now);

}  // namespace norvix::cli
