/*
 * Decides whether a download URL or redirect target may be fetched, by reducing it to a lower-case
 * scheme and host and comparing these with lists built from the endpoint settings. A URL that
 * cannot be split is refused. Redirects put the target through the same test, then compare both
 * schemes.
 */
#include "downloads/allow_list.h"

#include <cstdlib>

#include <boost/url/parse.hpp>

#include "base/text.h"
#include "endpoints/hub_hosts.h"

namespace norvix {
namespace {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 literal keeps its brackets
};

std::optional<UrlParts> split_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(trim(text));
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string host(parsed->encoded_host());
  // The host is taken in its encoded form and compared as text, so one with percent escapes is
  // refused rather than decoded.
  if (host.empty() || host.find('%') != std::string::npos) return std::nullopt;
  return UrlParts{ascii_lower(parsed->scheme()), ascii_lower(host)};
}

bool loopback_http_trusted() {
  const char* v = std::getenv("VESMAR_TRUST_LOOPBACK_HTTP_DOWNLOAD");
  if (v == nullptr) return true;
  // Trimmed and lower-cased first, so " Off " also switches loopback off.
  std::string s = ascii_lower(trim(v));
  return !(s == "0" || s == "false" || s == "no" || s == "off");
}

}  // namespace

DownloadAllowList DownloadAllowList::for_endpoints(const HubEndpoints& endpoints) {
  auto host_of = [](const std::string& url) {
    auto parts = split_url(url);
    return parts ? parts->host : std::string();
  };
  const std::string mirror = host_of(endpoints.mirror);
  const std::string hub = host_of(endpoints.official);
  DownloadAllowList list;
  list.https_hosts = {
      mirror, "www." + mirror, hub, "www." + hub, host_of(endpoints.mirror_cdn), host_of(endpoints.official_cdn),
      std::string(kUniversityMirrorHost),
  };
  // The leading dot ties the match to a label boundary: with a hub host of hub.example,
  // cdn.hub.example passes but myhub.example does not.
  list.https_suffixes = {"." + mirror, "." + hub};
  list.loopback_http_hosts = {"127.0.0.1", "localhost", "[::1]"};
  return list;
}

DownloadAllowList DownloadAllowList::builtin() {
  return for_endpoints(hub_endpoints_or_builtin());
}

bool DownloadAllowList::allows(std::string_view url) const {
  auto parts = split_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") {
    for (const auto& h : https_hosts) {
      if (parts->host == h) return true;
    }
    for (const auto& s : https_suffixes) {
      if (parts->host.ends_with(s)) return true;
    }
    return false;
  }
  if (parts->scheme == "http") {
    if (!loopback_http_trusted()) return false;
    for (const auto& h : loopback_http_hosts) {
      if (parts->host == h) return true;
    }
  }
  return false;
}

std::optional<std::string> DownloadAllowList::refuse_redirect(std::string_view from,
                                                              std::string_view to) const {
  if (!allows(to)) return "redirect to a host outside the allow-list: " + std::string(trim(to));
  auto a = split_url(from);
  auto b = split_url(to);
  // Needed although the target passed the list: plain-http localhost can be allowed by itself, but
  // not when reached from https.
  if (a && b && a->scheme == "https" && b->scheme != "https") {
    return "redirect from https to plain http refused: " + std::string(trim(to));
  }
  return std::nullopt;
}

bool is_allowed_download_url(std::string_view url) {
  // Built once, on the first call, so later endpoint changes do not reach it.
  static const DownloadAllowList list = DownloadAllowList::builtin();
  return list.allows(url);
}

}  // namespace norvix
