/*
 * Reads the endpoint addresses from one environment variable, checks them strictly and hands them
 * out for the life of the process. parse_hub_endpoints starts from the built-in addresses and
 * replaces those the JSON names, each passed through plain_base. hub_endpoints_setting keeps the
 * result or its error; current_hub_endpoints passes that error on, while hub_endpoints_or_builtin
 * hides it behind the built-in addresses.
 */
#include "endpoints/hub_endpoints.h"

#include <array>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/text.h"

namespace norvix {
namespace {

constexpr std::size_t kMaxSettingBytes = 4096;

std::string setting_error(std::string_view why) {
  return std::string(kHubEndpointsEnvVar) + " 无效: " + std::string(why);
}

// An http(s) address with a host and nothing after it but optional trailing slashes.
std::optional<std::string> plain_base(std::string_view text) {
  // Trailing slashes go before parsing, so that a lone "/" does not count as a path in the test
  // below.
  std::string_view t = trim(text);
  while (t.ends_with('/')) t.remove_suffix(1);
  auto parsed = boost::urls::parse_absolute_uri(t);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  const std::string scheme = ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!parsed->encoded_path().empty() || parsed->has_query() || parsed->has_fragment() ||
      parsed->has_userinfo()) {
    return std::nullopt;
  }
  // The scheme was lowered only for the comparison; the address keeps the letter case it was given
  // in.
  return std::string(t);
}

}  // namespace

std::string url_authority(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(trim(url));
  if (!parsed || !parsed->has_authority()) return {};
  std::string out = ascii_lower(parsed->encoded_host());
  // A port is added only when written out, so a default port given explicitly yields a different
  // name than the same host without one.
  if (parsed->has_port()) out += ":" + std::string(parsed->port());
  return out;
}

std::string HubEndpoints::official_host() const { return url_authority(official); }
std::string HubEndpoints::mirror_host() const { return url_authority(mirror); }

Result<HubEndpoints, std::string> parse_hub_endpoints(std::string_view text) {
  if (text.size() > kMaxSettingBytes) return Err(setting_error("值过长"));
  // With exceptions turned off, malformed text comes back as a discarded value, tested next.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Err(setting_error("需要 JSON 对象"));
  HubEndpoints endpoints;
  const std::array<std::pair<std::string_view, std::string*>, 5> members = {{
      {"official", &endpoints.official},
      {"mirror", &endpoints.mirror},
      {"modelscope", &endpoints.modelscope},
      {"official_cdn", &endpoints.official_cdn},
      {"mirror_cdn", &endpoints.mirror_cdn},
  }};
  for (const auto& [key, value] : doc.items()) {
    std::string* target = nullptr;
    for (const auto& [name, field] : members) {
      if (key == name) target = field;
    }
    // An unknown name is an error, so a misspelled member cannot quietly leave a built-in address
    // in use.
    if (target == nullptr) return Err(setting_error("未知成员 " + key));
    if (!value.is_string()) return Err(setting_error(key + " 需要文本"));
    auto base = plain_base(value.get<std::string>());
    if (!base) return Err(setting_error(key + " 需要不带路径的 http(s) 地址"));
    *target = std::move(*base);
  }
  return endpoints;
}

const Result<HubEndpoints, std::string>& hub_endpoints_setting() {
  // Initialised once, even when several threads arrive together; later changes to the variable
  // have no effect in this process.
  static const Result<HubEndpoints, std::string> setting = [] {
    auto raw = read_env(kHubEndpointsEnvVar);
    if (!raw) return Result<HubEndpoints, std::string>(HubEndpoints{});
    return parse_hub_endpoints(*raw);
  }();
  return setting;
}

Result<HubEndpoints> current_hub_endpoints() {
  const auto& setting = hub_endpoints_setting();
  if (!setting) return Err(AppError::config(setting.error()));
  return *setting;
}

const HubEndpoints& hub_endpoints_or_builtin() {
  // Static because the function returns a reference, which must stay valid after the call.
  static const HubEndpoints builtin;
  const auto& setting = hub_endpoints_setting();
  return setting ? *setting : builtin;
}

std::string mirror_endpoint_url(const HubEndpoints& endpoints, const std::optional<std::string>& name) {
  if (name && trim(*name) == endpoints.official_host()) return endpoints.official;
  return endpoints.mirror;
}

}  // namespace norvix
