// The wait of `vesm model download` over a task table set up by hand: how each
// way a task can end (or vanish) ends the wait.
#include <gtest/gtest.h>

#include <optional>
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

}  // namespace
}  // namespace norvix::cli
