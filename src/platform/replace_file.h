// Replacing a state file whole: the new bytes go to a temporary file beside
// the target ("<name>.tmp-<pid>-<random>"), are flushed to disk and renamed
// over the target, so a reader sees the old file or the new one, never half.
//
// A kill between creating the temporary file and the rename leaves it behind;
// the next replacement of the same target removes such leftovers of this
// program (that exact name pattern only) whose process is gone or that are
// older than kStaleTempAge. Plain functions; they block on the disk. Two
// threads must not replace the same target at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norvix::platform {

// A temporary file this old is abandoned even when its process id is in use
// again: a replacement takes milliseconds.
inline constexpr std::chrono::minutes kStaleTempAge{60};

// Writes `content` to a fresh temporary file (created with `mode`) beside
// `target`, flushes it and renames it over `target`. The error is the system's
// error text followed by ": " and the path it concerns.
Status<std::string> replace_file(const std::filesystem::path& target, std::string_view content, mode_t mode = 0644);

// Removes the leftovers described above; answers how many were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& target);

}  // namespace norvix::platform
