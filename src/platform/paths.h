// Where the program keeps its files on this platform: data, log, cache,
// models library and the bundled resources.
//
// Every function reads the environment (HOME and the XDG_* variables) on each
// call and touches the file system only where noted, so tests can point them
// at a temporary home. Pure functions of the environment; safe from any thread
// as long as nobody changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace norvix::platform {

inline constexpr std::string_view kAppIdentifier = "com.norvix";
inline constexpr std::string_view kLogFileName = "norvix.log";

// $HOME when set and non-empty, else the account database's home; nullopt when neither.
std::optional<std::filesystem::path> home_dir();
// The system temporary directory ($TMPDIR, else /tmp).
std::filesystem::path temp_dir();

// $XDG_DATA_HOME/com.norvix (default ~/.local/share/com.norvix); nullopt when
// neither the variable nor a home directory is available.
std::optional<std::filesystem::path> resolve_app_data_dir();
// resolve_app_data_dir(), else "norvix-data" under the temporary directory.
std::filesystem::path app_data_dir();

// Creates `dir` with mode 0700 (missing parents with the usual mode); an
// existing directory is left as it is. The data directory holds key hashes
// and conversation text, so nobody but its owner may read it.
std::error_code create_private_directory(const std::filesystem::path& dir);

// $XDG_STATE_HOME/com.norvix (default ~/.local/state/com.norvix; without a
// home, under the temporary directory). No file-system access.
std::filesystem::path log_directory();
// log_directory() / "norvix.log".
std::filesystem::path log_file_path();

// $XDG_CACHE_HOME/norvix (default ~/.cache/norvix).
std::filesystem::path cache_root();

// The user's download directory: $XDG_DOWNLOAD_DIR (absolute), else the
// XDG_DOWNLOAD_DIR line of ${XDG_CONFIG_HOME:-~/.config}/user-dirs.dirs when it
// names a folder other than the home itself (reads that file), else ~/Downloads.
std::filesystem::path download_dir();
// download_dir() / "Norvix" / "models".
std::filesystem::path default_models_library();

// Where a folder chooser opens: `current` when it is an existing directory,
// else the home directory when it is one, else nullopt (the chooser's own
// default).
std::optional<std::filesystem::path> chooser_start_folder(const std::filesystem::path& current);

// The application resources (worker scripts, requirements): <exe dir>/../share/norvix
// when installed, else <exe dir>/resources when the build tree has a copy, else the
// source tree's resources/. Checks which directories exist.
std::filesystem::path resource_dir();
// The same rule for a given executable path.
std::filesystem::path resource_dir_for(const std::filesystem::path& exe);
// The running executable's path (/proc/self/exe); nullopt when unreadable.
std::optional<std::filesystem::path> executable_path();

}  // namespace norvix::platform
