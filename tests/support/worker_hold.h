// The test side of the fake workers' "hold" behaviour (tests/support/fake_hold.py):
// a folder for the markers, set as FAKE_HOLD_DIR, where a held worker
// announces itself and waits to be released. Lets tests order events against
// a worker instead of against the clock. Single-threaded test use.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace norvix::test {

class WorkerHold {
 public:
  // The value for FAKE_HOLD_DIR.
  std::string dir() const { return dir_.path().string(); }
  // Waits (about 30 s at most) until a worker holds `tag`; its process id, or 0.
  int wait_held(const std::string& tag) const;
  bool held(const std::string& tag) const;
  void release(const std::string& tag) const;
  // True when the worker's SIGTERM ended its hold of `tag` (FAKE_HOLD_SIGTERM).
  bool ended_by_sigterm(const std::string& tag) const;
  // Waits (about 10 s at most) until the process is gone; true when it is.
  static bool wait_gone(int pid);

 private:
  TempDir dir_;
};

}  // namespace norvix::test
