// The wait of `vesm model download` over a task table set up by hand: how each
// way a task can end (or vanish) ends the wait.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <sstream>

#include "cli/model_handlers.h"
#include "downloads/manager_state.h"

namespace norvix::cli {
namespace {

struct TaskState {
  std::string id;
  std::optional<DownloadStatus> status;  // none: the task's report is gone
  bool in_flight = false;
};

TEST(DownloadWait, EveryEndingOtherThanCompletedNamesTheTask) {
  struct Case {
    std::vector<TaskState> tasks;
    std::optional<std::string> failed;  // none: "下载已完成。"
  };
  using S = DownloadStatus;
  const Case cases[] = {
      {{{"dl-a", S::Completed}, {"dl-b", S::Completed}}, std::nullopt},
      {{{"dl-a", S::Completed}, {"dl-gone", std::nullopt}}, "dl-gone"},
      {{{"dl-gone", std::nullopt}, {"dl-b", S::Completed}}, "dl-gone"},
      // Left the transfers without completing: never an endless wait.
      {{{"dl-a", S::Downloading}}, "dl-a"},
      {{{"dl-a", S::Paused}}, "dl-a"},
      {{{"dl-a", S::Pending}}, "dl-a"},
      {{{"dl-a", S::Failed, true}}, "dl-a"},
      {{{"dl-a", S::Cancelled}, {"dl-b", S::Failed}}, "dl-b"},
  };
  for (const auto& c : cases) {
    DownloadManagerState state;
    std::vector<std::string> ids;
    for (const auto& t : c.tasks) {
      ids.push_back(t.id);
      if (t.status) {
        state.with_tasks_write([&](DownloadTaskMap& tasks) {
          DownloadTask task;
          task.id = t.id;
          task.status = *t.status;
          tasks[t.id] = task;
        });
      }
      if (t.in_flight) state.with_in_flight_write([&](std::set<std::string>& s) { s.insert(t.id); });
    }
    std::ostringstream out;
    const auto ended = wait_for_downloads(state, ids, false, out, std::chrono::milliseconds(0));
    if (c.failed) {
      ASSERT_FALSE(ended.ok()) << *c.failed;
      EXPECT_EQ(ended.error(), "下载失败或已取消，请检查任务 " + *c.failed);
      EXPECT_EQ(out.str(), "");
    } else {
      EXPECT_TRUE(ended.ok()) << ended.error();
      EXPECT_EQ(out.str(), "下载已完成。\n");
    }
  }
}

// The wait looks at once and wakes when a transfer thread returns: a task that
// completes while the command waits ends the wait long before the interval.
TEST(DownloadWait, ATransferThatEndsWakesTheWait) {
  DownloadManagerState state;
  state.with_tasks_write([](DownloadTaskMap& tasks) {
    DownloadTask task;
    task.id = "dl-a";
    task.status = DownloadStatus::Downloading;
    tasks[task.id] = task;
  });
  state.with_in_flight_write([](std::set<std::string>& s) { s.insert("dl-a"); });
  std::atomic<bool> release{false};
  state.spawn([&state, &release] {
    while (!release.load()) std::this_thread::yield();
    state.update_task("dl-a", [](DownloadTask& t) { t.status = DownloadStatus::Completed; });
    state.with_in_flight_write([](std::set<std::string>& s) { s.erase("dl-a"); });
  });
  std::ostringstream out;
  std::thread finisher([&release] { release.store(true); });
  // An hour between looks: only the thread's end can end this wait in time.
  const auto ended = wait_for_downloads(state, {"dl-a"}, false, out, std::chrono::hours(1));
  finisher.join();
  EXPECT_TRUE(ended.ok()) << ended.error();
  EXPECT_EQ(out.str(), "下载已完成。\n");
  EXPECT_TRUE(state.wait_idle(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace norvix::cli
