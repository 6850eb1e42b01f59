// The head of a response with its whole body, written as text into a buffer
// the connection keeps: the status line, the response's headers in order,
// then the framing lines (Connection, Content-Length). The bytes are those the
// HTTP library writes for the same response, without building its header
// container per request. Pure functions; any thread.
#pragma once

#include <string>

#include "server/http/http_message.h"

namespace norvix {

// Appends the head for `res` carrying a body of `res.body.size()` bytes to
// `out`. False, with `out` as it was, for a response this writer leaves to the
// library: HTTP versions other than 1.0 and 1.1, statuses that carry no body
// (1xx, 204, 304), framing headers set by a handler (Connection,
// Content-Length, Transfer-Encoding), and names or values the library would
// trim or refuse.
bool append_response_head(const HttpResponse& res, bool keep_alive, unsigned version, std::string& out);

}  // namespace norvix
