// Shared pieces of the download tests: a state whose client gives up on a
// stalled connection quickly, task builders, and a bounded wait for a
// condition reached by a transfer thread.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>  // environ

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "downloads/manager_state.h"
#include "support/download_fixture.h"
#include "support/temp_dir.h"

namespace norvix::test {

// Starts a test tool (tests/<area>/tools/<tool>) with its arguments; -1 when
// it cannot be started.
inline pid_t spawn_tool(const std::string& tool, std::vector<std::string> args) {
  args.insert(args.begin(), std::string(std::getenv("NORVIX_TEST_TOOLS_DIR")) + "/" + tool);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits for the child; true when it exited with status 0.
inline bool exited_cleanly(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline DownloadManagerState quick_state() {
  DownloadClientConfig config;
  config.idle_timeout = std::chrono::seconds(2);
  config.connect_timeout = std::chrono::seconds(5);
  return DownloadManagerState(config);
}

inline DownloadTask single_task(const std::string& id, const std::string& url, const std::string& path) {
  DownloadTask t;
  t.id = id;
  t.model_id = "org/repo";
  t.model_name = "repo";
  t.url = url;
  t.local_path = path;
  t.created_at = 1;
  return t;
}

// Polls until pred holds; false after a generous limit (a hung test fails
// instead of blocking the suite). Not a timing assertion.
inline bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Base of the suites that talk to the file server: one server per suite, a
// fresh temporary folder and state per test; transfers stop after each test.
class WithFileServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new DownloadFixture(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override { state_.shutdown(); }

  static inline DownloadFixture* server_ = nullptr;
  TempDir tmp_;
  DownloadManagerState state_ = quick_state();
};

}  // namespace norvix::test
