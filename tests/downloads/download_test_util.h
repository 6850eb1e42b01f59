// Shared pieces of the download tests: a state whose client gives up on a
// stalled connection quickly, task builders, and a bounded wait for a
// condition reached by a transfer thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "downloads/manager_state.h"
#include "support/download_fixture.h"
#include "support/temp_dir.h"

namespace norvix::test {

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
