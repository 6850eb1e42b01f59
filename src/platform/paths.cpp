#include "platform/paths.h"
#include "norvix_build_paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "platform/small_file.h"

namespace norvix::platform {
namespace fs = std::filesystem;
namespace {

// An XDG base variable counts only when it holds an absolute path.
std::optional<fs::path> xdg_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

fs::path home_or_temp() { return home_dir().value_or(temp_dir()); }

// $VAR, else <home>/<fallback>.
fs::path xdg_base(const char* var, const char* fallback) {
  if (auto p = xdg_var(var)) return *p;
  return home_or_temp() / fallback;
}

// user-dirs.dirs is read by hand, not sourced by a shell: it is bounded, and
// nothing but a leading $HOME is expanded.
constexpr std::size_t kMaxUserDirsBytes = 64 * 1024;
constexpr std::string_view kDownloadKey = "XDG_DOWNLOAD_DIR=";

// The text between the double quotes of `"..."`, with backslash escapes
// undone; nullopt when the value is not one quoted word.
std::optional<std::string> unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    char c = value[i];
    if (c == '"') return std::nullopt;
    if (c == '\\') {
      if (i + 2 >= value.size()) return std::nullopt;
      c = value[++i];
    }
    out += c;
  }
  return out;
}

// A value holding a NUL or another control character names no folder.
bool has_control_character(std::string_view value) {
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// "$HOME/Path" (or "$HOME") is Path relative to `home`, as user-dirs.dirs(5)
// means it: extra slashes join nothing, and a ".." that would leave the home
// makes the value unusable. "/Path" is used as written. nullopt for anything else.
std::optional<fs::path> user_dir_value(std::string_view value, const fs::path& home) {
  constexpr std::string_view kHome = "$HOME";
  if (has_control_character(value)) return std::nullopt;
  if (value.starts_with('/')) return fs::path(value);
  if (!value.starts_with(kHome)) return std::nullopt;
  std::string_view rest = value.substr(kHome.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;  // another variable, such as $HOMEDIR
  fs::path folder = home;
  while (!rest.empty()) {
    rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
    const std::string_view part = rest.substr(0, rest.find('/'));
    rest.remove_prefix(part.size());
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") folder /= std::string(part);
  }
  return folder;
}

// The download folder named in ${XDG_CONFIG_HOME:-~/.config}/user-dirs.dirs
// (lines `XDG_NAME_DIR="VALUE"`, # starts a comment line; the last valid line
// wins, as when a shell sources the file); nullopt when the file, the line or
// a usable value is missing, or the file is too large or not a regular file.
std::optional<fs::path> user_dirs_download(const fs::path& home) {
  const auto text = read_small_file_or_none(xdg_base("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs", kMaxUserDirsBytes);
  if (!text) return std::nullopt;
  std::optional<fs::path> found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(kDownloadKey)) continue;  // comments and other folders
    if (auto value = unquote(line.substr(kDownloadKey.size()))) {
      if (auto p = user_dir_value(*value, home)) found = std::move(p);
    }
  }
  return found;
}

// Both name the same folder, ignoring "." components and trailing slashes.
bool same_folder(const fs::path& a, const fs::path& b) {
  auto normal = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    return n.has_filename() ? n : n.parent_path();
  };
  return normal(a) == normal(b);
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

fs::path temp_dir() {
  if (auto p = xdg_var("TMPDIR")) return *p;
  return fs::path("/tmp");
}

std::optional<fs::path> resolve_app_data_dir() {
  if (auto p = xdg_var("XDG_DATA_HOME")) return *p / kAppIdentifier;
  if (auto h = home_dir()) return *h / ".local/share" / kAppIdentifier;
  return std::nullopt;
}

fs::path app_data_dir() { return resolve_app_data_dir().value_or(temp_dir() / "norvix-data"); }

std::error_code create_private_directory(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return ec;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  if (!fs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

fs::path log_directory() { return xdg_base("XDG_STATE_HOME", ".local/state") / kAppIdentifier; }

fs::path log_file_path() { return log_directory() / kLogFileName; }

fs::path cache_root() { return xdg_base("XDG_CACHE_HOME", ".cache") / "norvix"; }

fs::path download_dir() {
  if (auto p = xdg_var("XDG_DOWNLOAD_DIR")) return *p;
  const fs::path home = home_or_temp();
  // user-dirs.dirs names the home directory itself when no download folder is configured.
  if (auto p = user_dirs_download(home); p && !same_folder(*p, home)) return *p;
  return home / "Downloads";
}

fs::path default_models_library() { return download_dir() / "Norvix" / "models"; }

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

fs::path resource_dir_for(const fs::path& exe) {
  std::error_code ec;
  const fs::path dir = exe.parent_path();
  const fs::path installed = (dir / ".." / "share" / "norvix").lexically_normal();
  if (fs::is_directory(installed, ec)) return installed;
  const fs::path build_copy = dir / "resources";
  if (fs::is_directory(build_copy, ec)) return build_copy;
  return fs::path(NORVIX_SOURCE_RESOURCES);
}

fs::path resource_dir() {
  if (auto exe = executable_path()) return resource_dir_for(*exe);
  return fs::path(NORVIX_SOURCE_RESOURCES);
}

std::optional<std::filesystem::path> chooser_start_folder(const std::filesystem::path& current) {
  std::error_code ec;
  if (!current.empty() && std::filesystem::is_directory(current, ec)) return current;
  if (auto home = home_dir(); home && std::filesystem::is_directory(*home, ec)) return home;
  return std::nullopt;
}

}  // namespace norvix::platform
