// Test fixtures: a temporary directory removed on destruction, and scoped
// environment variables restored on destruction. Single-threaded test use only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvix::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) variables; restores the old values on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv& set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temporary HOME with XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME and
// XDG_DOWNLOAD_DIR under it, so platform directories land in the sandbox.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// A TempHome for runs of the real program that do not test the install of its
// Python environment: VESMAR_PYTHON names the test interpreter (which imports
// mlx_lm), so the start-up check of `vesm` finds it ready and installs nothing.
class VesmHome : public TempHome {
 public:
  VesmHome();
};

// Writes a whole file, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

}  // namespace norvix::test
