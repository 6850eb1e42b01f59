/*
 * Turns marker files in one temp folder into a handshake with a worker: `held-`, `release-` and
 * `sigterm-`, each followed by the tag, checked every 20 ms.
 */
#include "support/worker_hold.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace norvix::test {

bool WorkerHold::held(const std::string& tag) const { return std::filesystem::exists(dir_ / ("held-" + tag)); }

int WorkerHold::wait_held(const std::string& tag) const {
  for (int i = 0; i < 1500 && !held(tag); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return held(tag) ? std::stoi(read_file(dir_ / ("held-" + tag))) : 0;
}

void WorkerHold::release(const std::string& tag) const { write_file(dir_ / ("release-" + tag), ""); }

bool WorkerHold::ended_by_sigterm(const std::string& tag) const {
  return std::filesystem::exists(dir_ / ("sigterm-" + tag));
}

bool WorkerHold::wait_gone(int pid) {
  // Signal 0 delivers nothing and only probes the pid; an exited child still answers until its
  // parent reaps it.
  for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return ::kill(pid, 0) != 0;
}

}  // namespace norvix::test
