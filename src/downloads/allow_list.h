// The host allow-list every download URL, and every redirect hop, must pass
// before a request is made: a URL from outside (pasted by the user, taken from
// a Hub listing, sent as a redirect) must not make the program fetch from an
// arbitrary host. Immutable after construction; safe to share between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoints/hub_endpoints.h"

namespace norvix {

struct DownloadAllowList {
  std::vector<std::string> https_hosts;     // compared exactly, lower case
  std::vector<std::string> https_suffixes;  // ".domain": any subdomain passes
  // Plain-http hosts, honoured unless VESMAR_TRUST_LOOPBACK_HTTP_DOWNLOAD is
  // "0", "false", "no" or "off" (read at every check).
  std::vector<std::string> loopback_http_hosts;

  // The hosts of the endpoints (Hub, default mirror, their CDN hosts), the
  // university mirror, the subdomains of the Hub and mirror hosts, and
  // plain-http loopback.
  static DownloadAllowList for_endpoints(const HubEndpoints& endpoints);
  // for_endpoints of the process's setting (the built-in addresses when it is malformed:
  // Hub and download operations refuse to run then anyway).
  static DownloadAllowList builtin();

  bool allows(std::string_view url) const;

  // Whether a redirect from `from` to `to` may be followed: `to` must pass the
  // list and an https URL may not lead to a plain-http one. The reason when not.
  std::optional<std::string> refuse_redirect(std::string_view from, std::string_view to) const;
};

// The built-in list.
bool is_allowed_download_url(std::string_view url);

}  // namespace norvix
