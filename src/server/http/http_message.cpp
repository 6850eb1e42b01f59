/*
 * Searches and edits header lists and path parameters by linear scan, handing back views into the
 * message's own strings that last only until those strings change, and frames server-sent events.
 */
#include "server/http/http_message.h"

#include <algorithm>

namespace norvix {

namespace {
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (header_name_equals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

std::string_view HttpRequest::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

void HttpResponse::set_header(std::string_view name, std::string value) {
  // The erase runs before name is copied, so name must not view a header stored in this response.
  std::erase_if(headers, [&](const auto& h) { return header_name_equals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::add_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

std::string sse_data(std::string_view payload) {
  std::string out;
  // The 8 is the 6 bytes of "data: " plus the 2 line feeds.
  out.reserve(payload.size() + 8);
  out += "data: ";
  out += payload;
  out += "\n\n";
  return out;
}

}  // namespace norvix
