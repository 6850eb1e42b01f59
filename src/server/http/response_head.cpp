#include "server/http/response_head.h"

#include <charconv>

#include <boost/beast/http/status.hpp>

namespace norvix {

namespace {

// Headers whose lines the writer derives from the body and the keep-alive decision.
constexpr std::string_view kFramingHeaders[] = {"connection", "content-length", "transfer-encoding"};
// Longest name or value the library takes (its offsets are 16-bit).
constexpr std::size_t kMaxFieldBytes = 65533;

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

bool plain_field(std::string_view name, std::string_view value) {
  if (name.empty() || name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) return false;
  if (!value.empty() && (is_space_or_tab(value.front()) || is_space_or_tab(value.back()))) return false;
  for (auto framing : kFramingHeaders) {
    if (header_name_equals(name, framing)) return false;
  }
  return true;
}

void append_number(std::string& out, std::uint64_t n) {
  char digits[20];
  auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), n);
  out.append(digits, end);
}

}  // namespace

bool append_response_head(const HttpResponse& res, bool keep_alive, unsigned version, std::string& out) {
  if (version != 10 && version != 11) return false;
  if (res.status < 200 || res.status > 999 || res.status == 204 || res.status == 304) return false;
  for (const auto& [name, value] : res.headers) {
    if (!plain_field(name, value)) return false;
  }
  out += version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  append_number(out, res.status);
  out += ' ';
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(res.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : res.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // HTTP/1.1 stays open unless told; HTTP/1.0 closes unless told.
  if (version == 11 && !keep_alive) out += "Connection: close\r\n";
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  out += "Content-Length: ";
  append_number(out, res.body.size());
  out += "\r\n\r\n";
  return true;
}

}  // namespace norvix
