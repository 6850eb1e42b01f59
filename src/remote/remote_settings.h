// The settings of remote access: the ACME directories (production and
// staging), an extra CA file trusted beside the system roots, the HTTP-01
// listen address, the public-IP echo service, and the time-outs of the ACME
// and public-IP requests. The adapters read them from the environment once and
// pass the value to the domain functions; tests build their own.
//
// Plain value type; safe to copy between threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace norvix {

struct RemoteSettings {
  std::string acme_directory_url = "https://acme-v02.api.letsencrypt.org/directory";          // VESMAR_ACME_DIRECTORY_URL
  std::string acme_staging_directory_url = "https://acme-staging-v02.api.letsencrypt.org/directory";  // VESMAR_ACME_STAGING_DIRECTORY_URL
  // Extra PEM roots trusted beside the system's (VESMAR_ACME_CA_FILE); nothing skips verification.
  std::optional<std::filesystem::path> acme_ca_file;
  std::string http01_listen = "0.0.0.0:80";       // VESMAR_ACME_HTTP01_LISTEN
  std::string public_ip_url = "https://api.ipify.org";  // VESMAR_PUBLIC_IP_URL: a plain-text IPv4 echo

  // Each ACME or public-IP request: connecting, and the whole exchange.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
  // The whole public-IP lookup.
  std::chrono::milliseconds public_ip_timeout{8'000};
  // Waiting for the certificate of a finalized order, and a whole issuance.
  std::chrono::milliseconds certificate_deadline{120'000};
  std::chrono::milliseconds issuance_deadline{600'000};
};

// The defaults with each variable above that is set and not blank (trimmed).
RemoteSettings remote_settings_from_env();

}  // namespace norvix
