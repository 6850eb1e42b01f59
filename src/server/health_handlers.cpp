/*
 * Registers two GET routes that answer without consulting the server state, and formats the
 * timestamp that the JSON one reports. The formatter splits a clock reading into whole seconds and
 * a nanosecond remainder, prints the date from the first and appends the shortest exact fraction
 * from the second.
 */
#include "server/health_handlers.h"

#include <cstdio>
#include <ctime>

#include "server/error_response.h"
#include "server/http/layers.h"

namespace norvix {

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns_total / 1000000000;
  auto nanos = ns_total % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Borrowing a
  // second mends it: -1 ns becomes second -1 with 999999999 ns, printed as 23:59:59.999999999.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fills the local tm, so concurrent calls share no static buffer.
  gmtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    int digits = 9;
    long long value = nanos;
    // Milliseconds are tested first because their multiples are also whole microseconds and would
    // otherwise print six digits.
    if (nanos % 1000000 == 0) {
      digits = 3;
      value = nanos / 1000000;
    } else if (nanos % 1000 == 0) {
      digits = 6;
      value = nanos / 1000;
    }
    // The width comes from digits and zero padding keeps the place value: 5000000 ns gives value 5
    // and prints ".005".
    n = std::snprintf(buf, sizeof buf, ".%0*lld", digits, value);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

void register_health_routes(Router& router, const ApiServerState& /*state*/) {
  router.get("/api/v1/health", [](HttpRequest&) -> Awaitable<HttpResponse> {
    nlohmann::json body = {{"service", "norvix"},
                           {"status", "ok"},
                           {"time", rfc3339_utc(std::chrono::system_clock::now())},
                           {"version", std::string(kProductVersion)}};
    co_return json_response(body);
  });
  router.get("/health", [](HttpRequest&) -> Awaitable<HttpResponse> {
    co_return plain_text_response(200, "OK");
  });
}

}  // namespace norvix
