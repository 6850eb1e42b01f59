// The log page's commands and folder reveals: the log file's tail, its
// entries newest first, a filtered diagnostic excerpt, and showing the log
// file or a cache folder in the file manager.
//
// Functions over the paths they are given; they block (file reads of at most
// 2 MiB, the file-manager tool) and may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "cache/cache_layers.h"

namespace norvix::commands {

struct LogLimitArgs {
  std::optional<std::uint64_t> max_lines;
  std::optional<std::uint64_t> max_bytes;
};

inline constexpr std::uint64_t kLogByteCap = 2097152;
inline constexpr std::size_t kDiagnosticBlockLimit = 400;

// The tail as the tail command shows it: 256 KiB and 4,000 lines by default.
Result<std::string, std::string> app_log_tail(const std::filesystem::path& log_file, LogLimitArgs limits);
// The tail's non-blank lines parsed, newest first.
Result<nlohmann::ordered_json, std::string> app_log_entries(const std::filesystem::path& log_file,
                                                            LogLimitArgs limits);
// The diagnostic excerpt (512 KiB and 8,000 lines by default); `generated_utc`
// fills the header.
Result<std::string, std::string> app_log_diagnostics(const std::filesystem::path& log_file, LogLimitArgs limits,
                                                     std::string_view generated_utc);
// Creates the log directory and an empty log file when missing, then shows it.
Status<std::string> reveal_app_log_file(const std::filesystem::path& log_dir);
// Opens the folder of a cache layer ("l1"/"hf"/"hub", "l2"/"models",
// "l3"/"app", "l3biz"/"l3_business"/"l3business", any ASCII case), creating
// it first; answers the folder. Every failure is Internal.
Result<std::string> reveal_cache_folder(std::string_view layer, const CacheLayerDirs& dirs);

}  // namespace norvix::commands
