// The stored settings of remote access (`RemoteAccessConfig`, the file
// "remote_access.json" of the data directory), the paths of the remote-access
// files, and the normalization of the domain the user types.
//
// Plain values and functions; any thread may call them. Writers of the file
// are serialised by RemoteAccessState.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "remote/certificate_files.h"  // remote_ssl_dir, remote_tls_file_paths

namespace norvix {

struct RemoteAccessConfig {
  std::string domain;  // stored normalized
  std::string acme_email;
  bool use_staging = true;
  bool auto_renew = true;
  std::uint16_t https_port = 8443;
  bool enabled = false;

  bool operator==(const RemoteAccessConfig&) const = default;
};

// camelCase keys in declaration order.
nlohmann::ordered_json to_json(const RemoteAccessConfig& config);

// The members a save replaces; absent ones keep their value.
struct RemoteAccessConfigPatch {
  std::optional<std::string> domain;
  std::optional<std::string> acme_email;
  std::optional<bool> use_staging;
  std::optional<bool> auto_renew;
  std::optional<std::uint16_t> https_port;
  std::optional<bool> enabled;
};

// The members of a save's payload (`domain`, `acmeEmail`, `useStaging`,
// `autoRenew`, `httpsPort`, `enabled`); absent or null ones stay unset, other
// members are ignored. InvalidArgument naming the key when one has the wrong
// type or a port outside 0..65535.
Result<RemoteAccessConfigPatch> remote_access_patch_from_json(const nlohmann::json& payload);

// Trim, lower case, drop one "https://" or else "http://" prefix, keep what
// comes before the first "/" and then before the first ":", trim again.
std::string normalize_remote_domain(std::string_view domain);

std::filesystem::path remote_access_config_path(const std::filesystem::path& data_dir);

// The stored configuration as far as the file gives it: every member present
// with its type is taken, a default stands for each one that is missing.
// `problem` says why a file that is there could not be read whole (unreadable,
// too large, not JSON, not an object, a member of the wrong type); a missing
// member is no problem. The file missing altogether: the defaults, silently.
struct RemoteAccessConfigRead {
  RemoteAccessConfig config;
  std::optional<std::string> problem;
};
RemoteAccessConfigRead read_remote_access_config(const std::filesystem::path& data_dir);
// The configuration alone; each problem is logged as one warning.
RemoteAccessConfig load_remote_access_config(const std::filesystem::path& data_dir);

// Before a save replaces the file: a file that is there but could not be read
// whole is moved aside to "remote_access.json.unreadable" (or ".unreadable.N",
// the first name free), so nothing the user wrote is lost. Answers the name it
// was kept under, nothing when the file read whole or is missing; an `Io`
// error when it could not be moved (the save must then not write).
Result<std::optional<std::filesystem::path>> keep_unreadable_remote_access_config(
    const std::filesystem::path& data_dir);

// Pretty-printed JSON (two-space indentation, no trailing newline) written to a
// temporary file beside it, then renamed over "remote_access.json"; `Io`
// "写入远程访问配置: {}" when that fails (`Config` when the text cannot be
// serialised), and the old file is left as it was.
Status<> write_remote_access_config(const std::filesystem::path& data_dir, const RemoteAccessConfig& config);

}  // namespace norvix
