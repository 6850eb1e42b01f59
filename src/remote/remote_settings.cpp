/*
 * Lays five environment variables over the defaults of `RemoteSettings`; the time-outs have no
 * variable here and keep their defaults.
 */
#include "remote/remote_settings.h"

#include "base/env.h"
#include "base/text.h"

namespace norvix {
namespace {

// The trimmed value when set and not blank.
std::optional<std::string> setting(std::string_view name) {
  auto raw = read_env(name);
  if (!raw) return std::nullopt;
  // The view points into `raw`, so the result is copied out before `raw` goes. A value of spaces
  // alone counts as unset.
  const std::string_view t = trim(*raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

RemoteSettings remote_settings_from_env() {
  RemoteSettings s;
  if (auto v = setting("VESMAR_ACME_DIRECTORY_URL")) s.acme_directory_url = *v;
  if (auto v = setting("VESMAR_ACME_STAGING_DIRECTORY_URL")) s.acme_staging_directory_url = *v;
  if (auto v = setting("VESMAR_ACME_CA_FILE")) s.acme_ca_file = *v;
  if (auto v = setting("VESMAR_ACME_HTTP01_LISTEN")) s.http01_listen = *v;
  if (auto v = setting("VESMAR_PUBLIC_IP_URL")) s.public_ip_url = *v;
  return s;
}

}  // namespace norvix
