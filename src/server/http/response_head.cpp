/*
 * Serialises a response head in two passes: it adds up the exact byte count, then grows the buffer
 * once and copies the pieces in. Every reason to refuse is tested before the buffer is touched,
 * which is how a false return leaves it unchanged. The sum and the copying steps must list the
 * same pieces, since the copying helper checks no bounds.
 */
#include "server/http/response_head.h"

#include <charconv>
#include <cstring>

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
  // A value may be empty, but one with a blank or tab at either end is refused.
  if (!value.empty() && (is_space_or_tab(value.front()) || is_space_or_tab(value.back()))) return false;
  for (auto framing : kFramingHeaders) {
    if (header_name_equals(name, framing)) return false;
  }
  return true;
}

// Writes into storage sized beforehand.
char* put(char* at, std::string_view text) {
  // An empty view may hold a null pointer, as `connection` does when no line is needed, and memcpy
  // must not be given one.
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

}  // namespace

bool append_response_head(const HttpResponse& res, bool keep_alive, unsigned version, std::string& out) {
  if (version != 10 && version != 11) return false;
  if (res.status < 200 || res.status > 999 || res.status == 204 || res.status == 304) return false;
  std::size_t header_bytes = 0;
  for (const auto& [name, value] : res.headers) {
    if (!plain_field(name, value)) return false;
    // The 4 covers ": " and the line end.
    header_bytes += name.size() + value.size() + 4;
  }
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(res.status));
  // HTTP/1.1 stays open unless told; HTTP/1.0 closes unless told.
  std::string_view connection;
  if (version == 11 && !keep_alive) connection = "Connection: close\r\n";
  if (version == 10 && keep_alive) connection = "Connection: keep-alive\r\n";
  // Three digits suffice, as the status is at most 999; 20 digits hold the largest 64-bit body
  // size.
  char status[4];
  char length[20];
  const auto status_end = std::to_chars(std::begin(status), std::end(status), res.status).ptr;
  const auto length_end = std::to_chars(std::begin(length), std::end(length), res.body.size()).ptr;
  constexpr std::string_view kLengthName = "Content-Length: ";
  // 9 is the version with its blank, the last 4 the two line ends. A 200 on a kept-alive HTTP/1.1
  // connection with no headers and a 5-byte body takes 9+3+1+2+2+0+0+16+1+4 = 38 bytes.
  const std::size_t size = 9 + (status_end - status) + 1 + reason.size() + 2 + header_bytes + connection.size() +
                           kLengthName.size() + (length_end - length) + 4;
  const auto start = out.size();
  out.resize(start + size);
  char* at = out.data() + start;
  at = put(at, version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  at = put(at, {status, status_end});
  *at++ = ' ';
  at = put(at, {reason.data(), reason.size()});
  at = put(at, "\r\n");
  for (const auto& [name, value] : res.headers) {
    at = put(at, name);
    at = put(at, ": ");
    at = put(at, value);
    at = put(at, "\r\n");
  }
  at = put(at, connection);
  at = put(at, kLengthName);
  at = put(at, {length, length_end});
  put(at, "\r\n\r\n");
  return true;
}

}  // namespace norvix
