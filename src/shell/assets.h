// The embedded front end: the built page's files, Brotli-compressed into the
// executable at build time, served under norvix://app/.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvix::shell {

struct AssetResponse {
  int status = 200;
  std::string mime_type;
  std::string body;  // decompressed
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request path ("/", "/assets/index-1a2b.js", a deep link "/chat").
AssetResponse serve_asset(std::string_view path);

}  // namespace norvix::shell
