// The certificate pair of remote access in "remote_ssl" of the data
// directory ("fullchain.pem", "privkey.pem"): the paths, the check a pair
// must pass before it is installed or served, and its installation.
//
// Plain functions; the caller serialises installations (one issuance at a
// time). Errors are English texts naming the file or the fault.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norvix {

struct TlsFilePaths {
  std::filesystem::path fullchain;
  std::filesystem::path privkey;
};

std::filesystem::path remote_ssl_dir(const std::filesystem::path& data_dir);
TlsFilePaths remote_tls_file_paths(const std::filesystem::path& data_dir);

// A pair is usable when the key text holds exactly one private key, the chain
// parses, and its first certificate holds that key and, when `domain` is
// given, names it.
Status<std::string> check_certificate_pair(std::string_view chain_pem, std::string_view key_pem,
                                           std::optional<std::string_view> domain);

// Replaces the pair after checking it: both texts go to temporary files
// created 0600 beside their targets, then are renamed over them. Any failure
// leaves the old pair as it was.
Status<std::string> install_certificate_pair(const std::filesystem::path& data_dir, std::string_view chain_pem,
                                             std::string_view key_pem, std::string_view domain);

}  // namespace norvix
