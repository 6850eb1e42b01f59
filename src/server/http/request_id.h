// Request ids: the id a request carries through the server and back in
// `x-request-id`. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvix {

// The id for a request: the incoming header trimmed when it is visible text
// and not blank, else a fresh UUID. Written over `out`, whose storage a
// connection reuses from one request to the next.
void resolve_request_id(std::optional<std::string_view> incoming, std::string& out);

// True when every byte is visible ASCII, a blank or a tab (a valid header value as text).
bool is_visible_header_text(std::string_view value);

}  // namespace norvix
