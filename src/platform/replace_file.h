// Replacing a state file whole, the one way every state file is written: the
// new bytes go to a temporary file beside the target
// ("<name>.tmp-<pid>-<random>", created with the file's mode from the start,
// never through a symbolic link), are flushed to disk and renamed over the
// target, and the folder is flushed so the rename survives a crash. A reader
// sees the old file or the new one, never half.
//
// A kill between creating the temporary file and the rename leaves it behind;
// the next replacement of the same target removes such leftovers of this
// program (that exact name pattern) whose process is gone or that are older
// than kStaleTempAge. An entry of that name is judged by itself, never by
// what it points to: a symbolic link is a leftover by its own age and is
// removed as a link; a folder is left alone.
//
// A file whose loss costs only a redo (a cache entry) is written with
// Durability::Unflushed: still whole and renamed, so a reader never meets
// half of it, but nothing is flushed and the folder is not listed for
// leftovers; its owner sweeps them in its own upkeep.
//
// Errors are the system's reason followed by ": " and the path it concerns
// ("File too large: <temporary file>", "Is a directory: <target>").
// Plain functions; they block on the disk. Two threads must not replace the
// same target at once.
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

// The infix of temporary file names: "<name>" + kTempInfix + "<pid>-<random>".
inline constexpr std::string_view kTempInfix = ".tmp-";

// What a replacement does to survive a crash.
enum class Durability {
  // Flushes the file before the rename and the folder after it, and removes
  // the target's stale temporaries first: a crash leaves the old file or the
  // new one.
  Flushed,
  // Neither flushes nor lists the folder: a crash may also leave an empty
  // file or none, which the owner must take for a miss.
  Unflushed,
};

// A temporary file written and flushed beside its target, not yet in place.
// commit() renames it over the target; otherwise destruction removes it.
// For callers that put several files in place together (a certificate and its
// key): prepare every one first, then commit them.
class PreparedFile {
 public:
  PreparedFile(std::filesystem::path temp, std::filesystem::path target, Durability durability = Durability::Flushed)
      : temp_(std::move(temp)), target_(std::move(target)), durability_(durability) {}
  ~PreparedFile();
  PreparedFile(PreparedFile&& other) noexcept;
  PreparedFile& operator=(PreparedFile&&) = delete;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;

  // Renames the temporary file over the target and, when Flushed, flushes the
  // folder. On failure the temporary file is removed and the target is left
  // as it was.
  Status<std::string> commit();

  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  std::filesystem::path temp_;
  std::filesystem::path target_;
  Durability durability_;
  bool done_ = false;
};

// Writes `content` to a fresh temporary file (created with `mode`) beside
// `target`; when Flushed, removes the target's stale temporaries first and
// flushes the file.
Result<PreparedFile, std::string> prepare_file(const std::filesystem::path& target, std::string_view content,
                                               mode_t mode = 0644, Durability durability = Durability::Flushed);

// prepare_file, then commit.
Status<std::string> replace_file(const std::filesystem::path& target, std::string_view content, mode_t mode = 0644,
                                 Durability durability = Durability::Flushed);

// Removes the leftovers described above; answers how many were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& target);

}  // namespace norvix::platform
