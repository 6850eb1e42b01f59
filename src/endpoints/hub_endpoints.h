// The addresses of the Hub, its default mirror, ModelScope and the two
// large-file CDN hosts, as one settings value. Domain functions take it as an
// argument; the process reads it once from VESMAR_HUB_ENDPOINTS (a JSON object
// with any of `official`, `mirror`, `modelscope`, `official_cdn`, `mirror_cdn`;
// missing members keep the built-in addresses).
//
// Plain value type; the process-wide reading is computed once and then only
// read, so any thread may use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norvix {

inline constexpr std::string_view kHubEndpointsEnvVar = "VESMAR_HUB_ENDPOINTS";

struct HubEndpoints {
  // Each an absolute http or https address without path or trailing slash.
  std::string official = "https://huggingface.co";
  std::string mirror = "https://hf-mirror.com";
  std::string modelscope = "https://www.modelscope.cn";
  std::string official_cdn = "https://cdn-lfs.huggingface.co";
  std::string mirror_cdn = "https://cdn-lfs.hf-mirror.com";

  // The official Hub's host name (with its port when one is given): the name
  // of its mirror row and the preferred-mirror value that selects it.
  std::string official_host() const;
  std::string mirror_host() const;

  bool operator==(const HubEndpoints&) const = default;
};

// Reads the settings value; the error names the variable and the fault.
Result<HubEndpoints, std::string> parse_hub_endpoints(std::string_view text);

// The process's value: the built-in addresses when the variable is unset, else
// its parse. Read once, on first use.
const Result<HubEndpoints, std::string>& hub_endpoints_setting();

// The process's value for Hub and download operations: a malformed setting is
// a Config error naming the variable (never a fall-back to the public Hub).
Result<HubEndpoints> current_hub_endpoints();

// The process's value where an address must be produced and nothing may fail
// (the allow-list, mirror rewrites, model records, a worker's HF_ENDPOINT): the
// built-in addresses when the setting is malformed, as Hub and download
// operations refuse to run then anyway.
const HubEndpoints& hub_endpoints_or_builtin();

// The official Hub's base when the trimmed name equals its host name byte for
// byte, else the default mirror's base (also when no name is given).
std::string mirror_endpoint_url(const HubEndpoints& endpoints, const std::optional<std::string>& name);

// "host" or "host:port" of an absolute address, lower case; empty when it does not parse.
std::string url_authority(std::string_view url);

}  // namespace norvix
