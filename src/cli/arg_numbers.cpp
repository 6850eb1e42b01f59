/*
 * Turns the text of a numeric argument into a value or an error message. number_arg_error runs the
 * same readers that later convert the text, so a text it passes can be dereferenced from the
 * matching reader without another test. expiry_days_error builds on both and adds an upper limit
 * that depends on the current time.
 */
#include "cli/arg_numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace norvix::cli {
namespace {

std::uint64_t max_of(NumberKind kind) {
  switch (kind) {
    case NumberKind::U16: return std::numeric_limits<std::uint16_t>::max();
    case NumberKind::U32: return std::numeric_limits<std::uint32_t>::max();
    default: return std::numeric_limits<std::uint64_t>::max();
  }
}

std::string_view type_name(NumberKind kind) {
  switch (kind) {
    case NumberKind::U16: return "an integer from 0 to 65535";
    case NumberKind::U32: return "an integer from 0 to 4294967295";
    case NumberKind::Count: return "a non-negative decimal integer";
    case NumberKind::Int64: return "a signed 64-bit decimal integer";
    case NumberKind::Decimal: return "a decimal number";
  }
  return "a number";
}

}  // namespace

std::optional<std::uint64_t> read_unsigned_arg(NumberKind kind, std::string_view text) {
  const auto v = parse_u64(text);
  if (!v || *v > max_of(kind)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> read_int64_arg(std::string_view text) {
  if (text.starts_with('-')) return std::nullopt;
  return parse_i64(text);
}

std::optional<double> read_decimal_arg(std::string_view text) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  double v = 0;
  // from_chars skips no blanks and stops at the first character it cannot use, so "1.5x" and
  // "0x10" fail the end test. It does accept "inf" and "nan", which isfinite turns away.
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string number_arg_error(NumberKind kind, std::string_view text) {
  // A lone "-" is not treated as an option; it goes on to the reader and is reported as an invalid
  // value.
  if (text.starts_with('-') && text.size() > 1) {
    return "unexpected argument '" + std::string(text) + "' (a value may not start with '-')";
  }
  bool ok = false;
  switch (kind) {
    case NumberKind::Int64: ok = read_int64_arg(text).has_value(); break;
    case NumberKind::Decimal: ok = read_decimal_arg(text).has_value(); break;
    default: ok = read_unsigned_arg(kind, text).has_value(); break;
  }
  if (ok) return {};
  return "invalid value '" + std::string(text) + "': expected " + std::string(type_name(kind));
}

std::string expiry_days_error(std::string_view text, std::int64_t now) {
  if (auto e = number_arg_error(NumberKind::Int64, text); !e.empty()) return e;
  const std::int64_t days = *read_int64_arg(text);
  // Dividing the remaining room avoids an overflow in days * 86400 + now; with now = 0 the limit
  // is 106751991167300 days. A negative now counts as 0, since subtracting it would overflow.
  const std::int64_t max_days = (std::numeric_limits<std::int64_t>::max() - std::max<std::int64_t>(now, 0)) / 86400;
  if (days > max_days) return "invalid value '" + std::string(text) + "': the expiry lies too far in the future";
  return {};
}

}  // namespace norvix::cli
