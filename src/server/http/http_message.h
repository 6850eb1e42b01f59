// Plain request and response values of the HTTP server.
//
// The transport (session.cpp) fills an `HttpRequest` from the wire and writes
// an `HttpResponse` back; routes, layers and handlers see only these types, so
// no handler needs the HTTP library's headers. A response either carries its
// whole body or a `StreamProducer` that writes chunks as they come (server-sent
// events). Values are owned by the one connection task that handles them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace norvix {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// Header names compare without ASCII case; values keep their bytes.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
  }
  return true;
}

struct HttpRequest {
  std::string method;  // upper-case as sent, e.g. "GET"
  std::string target;  // raw request target: path and query
  std::string path;    // raw path (percent escapes kept), as matched by the router
  std::string query;   // raw query without the '?', empty when absent
  HeaderList headers;
  std::string body;
  // Filled by the router: path parameters, percent-decoded, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;
  // Filled by the request-id layer.
  std::string request_id;
  // Filled by the JSON body reader for routes that take a JSON body.
  nlohmann::json json;

  // First header of that name.
  std::optional<std::string_view> header(std::string_view name) const;
  // Decoded path parameter by name (empty when the route has none of that name).
  std::string_view param(std::string_view name) const;
};

// The sink a streamed response writes to. write() sends one chunk at once and
// answers false when the client has gone away; the producer should then stop.
// Keep the chunk in a named local across the co_await (GCC 12 mishandles
// temporaries inside co_await expressions).
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual Awaitable<bool> write(std::string_view chunk) = 0;
};

// Writes the body of a streamed response. Answer true to end the stream
// cleanly; false ends it abruptly (the client sees the body cut off), which
// is how a failure after the stream has started is reported.
using StreamProducer = std::function<Awaitable<bool>(ResponseStream&)>;

struct HttpResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  StreamProducer stream;  // when set, `body` is ignored and chunks are sent

  std::optional<std::string_view> header(std::string_view name) const;
  // Replaces every header of that name with one value.
  void set_header(std::string_view name, std::string value);
  // Adds a header line beside any existing one of the same name.
  void add_header(std::string name, std::string value);
};

// One server-sent event frame: "data: <payload>\n\n".
std::string sse_data(std::string_view payload);

}  // namespace norvix
