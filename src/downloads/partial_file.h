// Bookkeeping beside a partial download: the advisory lock that keeps two
// processes from writing one file, and the validator (ETag or Last-Modified)
// of the server version the partial bytes came from, so a resume never
// splices two versions. Files ".<name>.norvix-lock" and ".<name>.norvix-validator"
// in the file's folder. Blocking file operations; one owner per object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace norvix {

class PartialFileLock {
 public:
  PartialFileLock() = default;
  ~PartialFileLock();
  PartialFileLock(const PartialFileLock&) = delete;
  PartialFileLock& operator=(const PartialFileLock&) = delete;

  // Takes the lock without waiting: true when taken, false when another holder
  // has it. An error names the lock file and the system's reason when the lock
  // file cannot be created or locked.
  Result<bool, std::string> try_lock(const std::filesystem::path& file);
  void unlock();

 private:
  int fd_ = -1;
  std::filesystem::path lock_path_;
};

// A validator as the server sent it: an ETag, or a Last-Modified date.
struct ResumeValidator {
  enum class Kind { ETag, LastModified } kind = Kind::ETag;
  std::string value;
  bool operator==(const ResumeValidator&) const = default;
};

// The strong ETag of a response, else its Last-Modified date, else nothing
// (a weak ETag may not be used in If-Range).
std::optional<ResumeValidator> validator_from_headers(const std::string* etag, const std::string* last_modified);

// ".<name>.norvix-validator" beside the file.
std::filesystem::path partial_validator_path(const std::filesystem::path& file);

std::optional<ResumeValidator> load_validator(const std::filesystem::path& file);
void save_validator(const std::filesystem::path& file, const std::optional<ResumeValidator>& v);
// Deletes the partial file and its validator.
void remove_partial(const std::filesystem::path& file);

}  // namespace norvix
