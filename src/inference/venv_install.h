// The application's own Python environment: `<runtime dir>/.venv` with the
// packages of `<runtime dir>/requirements.txt`, created, repaired and
// verified by ensure_venv_with_mlx, which reports each step as a bootstrap
// progress event.
//
// Installs and removals of ".venv" hold an exclusive flock on
// `<runtime dir>/.install.lock`, so the desktop and `vesm` never install into
// one folder at once. Blocking (one child at a time, each with a deadline);
// safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "inference/mlx_runtime.h"

namespace norvix {

struct VenvDeadlines {
  std::chrono::milliseconds probe{std::chrono::seconds(60)};
  std::chrono::milliseconds venv{std::chrono::minutes(5)};
  std::chrono::milliseconds pip{std::chrono::minutes(30)};
  std::chrono::milliseconds lock_wait{std::chrono::hours(1)};
};

struct VenvInstallRequest {
  std::filesystem::path runtime_dir;
  std::filesystem::path requirements;
  const WindowEventEmitter* app = nullptr;
  std::string chat_script;
  bool deep_repair = false;
  VenvDeadlines deadlines;
};

// The packaging tools installed into every new environment, pinned.
inline constexpr const char* kPinnedPackagingTools[] = {"pip==24.3.1", "setuptools==75.6.0", "wheel==0.45.1"};

// An exclusive flock on `<runtime dir>/.install.lock`, released on destruction.
class VenvInstallLock {
 public:
  // Null when another process (or another holder here) has it.
  static std::unique_ptr<VenvInstallLock> try_acquire(const std::filesystem::path& runtime_dir);
  // Waits (polling) up to `wait`; null when it stayed held or cannot be opened.
  static std::unique_ptr<VenvInstallLock> acquire(const std::filesystem::path& runtime_dir,
                                                  std::chrono::milliseconds wait);
  ~VenvInstallLock();
  VenvInstallLock(const VenvInstallLock&) = delete;
  VenvInstallLock& operator=(const VenvInstallLock&) = delete;

 private:
  explicit VenvInstallLock(int fd) : fd_(fd) {}
  int fd_;
};

// Success, or one user-facing error text. Takes the install lock for its
// whole run; when another process holds it, reports that and waits, then
// checks the environment again. Never emits the phase "error".
Status<std::string> ensure_venv_with_mlx(const VenvInstallRequest& request);

// The same, for a caller that already holds the install lock.
Status<std::string> ensure_venv_with_mlx_locked(const VenvInstallRequest& request);

}  // namespace norvix
