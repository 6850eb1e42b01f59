/*
 * Reads, checks and writes the stored remote access settings, and turns front-end payloads into
 * patches. Reading is lenient: fields with a wrong type keep their defaults and the trouble is
 * described in a problem text beside the usable configuration. Patches are strict, and the first
 * wrong field rejects the whole payload. Before a save, the file is read again and moved aside if
 * it has a problem, so the keep step must come before the write.
 */
#include "remote/remote_access_config.h"

#include <vector>

#include "base/json_bounded.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/small_file.h"
#include "remote/acme_account.h"

namespace norvix {
namespace {

constexpr std::string_view kLogTarget = "tarvel::commands::remote_access";
// A settings file larger than this is not ours.
constexpr std::size_t kMaxConfigBytes = 64 * 1024;

// Without a match, find gives npos and substr then returns the whole text.
std::string_view before_first(std::string_view text, char c) { return text.substr(0, text.find(c)); }

// Takes each member that is there with its type; notes each one that has another.
RemoteAccessConfig config_from_json(const nlohmann::json& j, std::vector<std::string>& wrong) {
  RemoteAccessConfig c;
  // A missing key keeps the default and is not noted as wrong, so a file lacking some members
  // still reads without a problem.
  const auto text = [&](const char* key, std::string& slot) {
    const auto it = j.find(key);
    if (it == j.end()) return;
    if (it->is_string()) {
      slot = it->get<std::string>();
    } else {
      wrong.emplace_back(key);
    }
  };
  const auto flag = [&](const char* key, bool& slot) {
    const auto it = j.find(key);
    if (it == j.end()) return;
    if (it->is_boolean()) {
      slot = it->get<bool>();
    } else {
      wrong.emplace_back(key);
    }
  };
  text("domain", c.domain);
  text("acmeEmail", c.acme_email);
  flag("useStaging", c.use_staging);
  flag("autoRenew", c.auto_renew);
  flag("enabled", c.enabled);
  if (const auto port = j.find("httpsPort"); port != j.end()) {
    // Port 0 is no port a save would accept: the file is as damaged as with 70000.
    if (port->is_number_unsigned() && port->get<std::uint64_t>() >= 1 && port->get<std::uint64_t>() <= 65535) {
      c.https_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
    } else {
      wrong.emplace_back("httpsPort");
    }
  }
  return c;
}

}  // namespace

nlohmann::ordered_json to_json(const RemoteAccessConfig& c) {
  nlohmann::ordered_json j;
  j["domain"] = c.domain;
  j["acmeEmail"] = c.acme_email;
  j["useStaging"] = c.use_staging;
  j["autoRenew"] = c.auto_renew;
  j["httpsPort"] = c.https_port;
  j["enabled"] = c.enabled;
  return j;
}

std::string normalize_remote_domain(std::string_view domain) {
  const std::string lower = unicode_lower(trim(domain));
  std::string_view rest = lower;
  for (std::string_view prefix : {"https://", "http://"}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  rest = before_first(before_first(rest, '/'), ':');
  return std::string(trim(rest));
}

Result<RemoteAccessConfigPatch> remote_access_patch_from_json(const nlohmann::json& payload) {
  if (!payload.is_object()) return Err{AppError::invalid_argument("payload 必须是对象")};
  RemoteAccessConfigPatch patch;
  // A null member counts as absent and leaves the stored value unchanged; clearing a text takes an
  // empty string.
  auto present = [&](const char* key) { return payload.contains(key) && !payload[key].is_null(); };
  auto wrong = [](const char* key, const char* what) {
    return Err{AppError::invalid_argument(std::string(key) + " 必须是" + what)};
  };
  for (auto [key, slot] : {std::pair{"domain", &patch.domain}, std::pair{"acmeEmail", &patch.acme_email}}) {
    if (!present(key)) continue;
    if (!payload[key].is_string()) return wrong(key, "字符串");
    *slot = payload[key].get<std::string>();
  }
  for (auto [key, slot] : {std::pair{"useStaging", &patch.use_staging}, std::pair{"autoRenew", &patch.auto_renew},
                           std::pair{"enabled", &patch.enabled}}) {
    if (!present(key)) continue;
    if (!payload[key].is_boolean()) return wrong(key, "布尔值");
    *slot = payload[key].get<bool>();
  }
  if (present("httpsPort")) {
    const auto& port = payload["httpsPort"];
    // Port 0 passes here and is refused later by save_config. An integer beyond the signed 64-bit
    // range, such as 18446744073709551615, reads as -1 and fails the lower bound.
    if (!port.is_number_integer() || port.get<std::int64_t>() < 0 || port.get<std::int64_t>() > 65535) {
      return wrong("httpsPort", " 0-65535 的整数");
    }
    patch.https_port = static_cast<std::uint16_t>(port.get<std::int64_t>());
  }
  return patch;
}

std::filesystem::path remote_access_config_path(const std::filesystem::path& data_dir) {
  return data_dir / "remote_access.json";
}

RemoteAccessConfigRead read_remote_access_config(const std::filesystem::path& data_dir) {
  // Refusing yields a default configuration plus the reason, so callers have usable settings in
  // either case.
  const auto refused = [](std::string why) { return RemoteAccessConfigRead{{}, std::move(why)}; };
  auto body = platform::read_small_file(remote_access_config_path(data_dir), kMaxConfigBytes);
  if (!body) {
    switch (body.error().fault) {
      case platform::SmallFileFault::Missing:
      // No file at all is the normal first start: defaults, and no problem to report.
      case platform::SmallFileFault::NotRegular: return {};
      case platform::SmallFileFault::TooLarge: return refused("file larger than 64 KiB");
      case platform::SmallFileFault::Unreadable: return refused(body.error().message);
    }
  }
  auto doc = try_parse_json_bounded(*body);
  if (!doc) return refused("not valid JSON");
  if (!doc->is_object()) return refused("not a JSON object");
  std::vector<std::string> wrong;
  RemoteAccessConfigRead read{config_from_json(*doc, wrong), std::nullopt};
  // The fields that did read correctly are kept. With a numeric domain and port 0 the problem
  // reads "wrong type for domain, httpsPort".
  if (!wrong.empty()) {
    std::string names;
    for (const auto& key : wrong) names += (names.empty() ? "" : ", ") + key;
    read.problem = "wrong type for " + names;
  }
  return read;
}

RemoteAccessConfig load_remote_access_config(const std::filesystem::path& data_dir) {
  auto read = read_remote_access_config(data_dir);
  if (read.problem) log::warn(kLogTarget, "读取远程访问配置失败: " + *read.problem);
  return read.config;
}

Result<std::optional<std::filesystem::path>> keep_unreadable_remote_access_config(
    const std::filesystem::path& data_dir) {
  using Kept = std::optional<std::filesystem::path>;
  const auto path = remote_access_config_path(data_dir);
  std::error_code ec;
  // symlink_status does not follow links, so a link at this path is not a regular file and stays
  // where it is. A missing file also ends in an empty result.
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec) return Kept();
  // A folder or other non-file in its place counts as no file: not ours to move.
  if (!std::filesystem::is_regular_file(st) || !read_remote_access_config(data_dir).problem) return Kept();
  // Tries "remote_access.json.unreadable", then ".unreadable.1" up to ".unreadable.999". A taken
  // name is skipped because rename can replace an existing file, which would lose an earlier kept
  // copy; a dangling link counts as taken too.
  for (int n = 0; n < 1000; ++n) {
    auto aside = path;
    aside += n == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(n);
    if (std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) continue;
    std::filesystem::rename(path, aside, ec);
    if (ec) return Err{AppError::io("保留无法读取的远程访问配置: " + ec.message())};
    log::warn(kLogTarget, "无法读取的远程访问配置已另存为 " + aside.string());
    return Kept(aside);
  }
  return Err{AppError::io("保留无法读取的远程访问配置: no free name beside " + path.string())};
}

Status<> write_remote_access_config(const std::filesystem::path& data_dir, const RemoteAccessConfig& config) {
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8. Serialising before any file access turns that
    // into an error while the stored file is still untouched.
    text = to_json(config).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Err{AppError::config(e.what())};
  }
  std::error_code ec;
  // A directory that already exists is not an error here, so this serves first and later saves
  // alike.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return Err{AppError::io("写入远程访问配置: " + ec.message())};
  auto written = write_private_file(remote_access_config_path(data_dir), text);
  if (!written) return Err{AppError::io("写入远程访问配置: " + written.error())};
  return {};
}

}  // namespace norvix
