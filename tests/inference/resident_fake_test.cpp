// The resident worker and the routers against the fault-injecting fakes.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "inference/chat_router.h"
#include "inference/python_interpreter.h"
#include "inference/recovery.h"
#include "inference/resident_generation.h"
#include "inference/resident_worker.h"
#include "inference/route_metrics.h"
#include "inference/subprocess_worker.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"
#include "support/worker_hold.h"

namespace norvix {
namespace {

using std::chrono::milliseconds;

class ResidentFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir_ / "model/config.json", "{}");
    env_.set("VESMAR_PYTHON", test::test_python())
        .set("VESMAR_MLX_SCRIPT", (test::fake_workers_dir() / "fake_mlx_chat.py").string())
        .set("VESMAR_MLX_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_mlx_worker.py").string())
        .set("VESMAR_MLX_RESIDENT", std::nullopt)
        .set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "1000")
        .set("FAKE_WORKER_PID_FILE", (dir_ / "pid").string())
        .set("FAKE_HOLD_DIR", hold_.dir());
    set_resident_worker_switch(true);
    resolve_python_interpreter();
  }
  void TearDown() override { shutdown_resident_worker(); }

  std::string model() const { return (dir_ / "model").string(); }
  IpcChatInput input(std::string content) const {
    IpcChatInput in;
    in.messages = {{"user", std::move(content), std::nullopt}};
    in.model_path = model();
    in.max_tokens = 16;
    in.work = take_work_ticket();
    return in;
  }
  int worker_pid() const { return std::stoi(test::read_file(dir_ / "pid")); }
  static void expect_gone(int pid) {
    EXPECT_TRUE(test::resident_worker_gone(pid)) << "worker " << pid << " still exists";
  }
  // Waits until `n` callers queue for the slot.
  static void wait_for_slot_waiters(std::size_t n) {
    for (int i = 0; i < 3000 && resident_slot_waiters() < n; ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(resident_slot_waiters(), n);
  }
  // A future that is ready, waiting at most a generous bound so a wrong
  // ordering fails instead of hanging the suite.
  template <class T>
  static bool ready(std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }

  test::TempDir dir_;
  test::WorkerHold hold_;
  test::ScopedEnv env_;
};

TEST_F(ResidentFakeTest, LateAnswerNeverReachesTheNextCaller) {
  ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
  const auto first_pid = worker_pid();
  const auto errors = resident_worker_total_errors();
  // The first caller's worker keeps its answer back past the read time-out
  // while a second caller queues on the slot behind it.
  auto timed_out = std::async(std::launch::async, [&] { return resident_generate(input("hold late")); });
  ASSERT_GT(hold_.wait_held("late"), 0);
  // The first caller reads under its 1 s time-out; the queued caller waits longer.
  env_.set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "30000");
  auto second = std::async(std::launch::async, [&] { return generate_chat(input("route second")); });
  wait_for_slot_waiters(1);
  const auto first = timed_out.get();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "ipc_read_timeout|worker gen read timed out");
  hold_.release("late");  // a worker still in the slot would answer now, to the second caller
  EXPECT_EQ(resident_worker_total_errors(), errors + 1);  // accounted once
  expect_gone(first_pid);                                   // shut down before the slot was released

  // The second caller gets its own answer from a fresh resident worker.
  const auto answer = second.get();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "resident:route second");
  EXPECT_NE(worker_pid(), first_pid);
}

TEST_F(ResidentFakeTest, FailedCallerNeitherWaitsForNorEndsAQueuedCallersWorker) {
  // The first caller's exchange breaks and shuts its worker down while a
  // second caller is queued; the second caller starts a fresh worker and
  // keeps the slot (its worker holds). The first caller must finish without
  // waiting for the slot again and must leave the fresh worker alone.
  test::write_file(dir_ / "holdload/config.json", "{}");
  struct Case {
    const char* name;
    std::function<bool()> first_call;  // true when it ended as it should
    bool kill_first_worker;            // else its read time-out breaks it
    std::function<bool()> second_call;  // true when served
    const char* second_tag;             // what the fresh worker holds
  };
  const std::vector<Case> cases = {
      {"stream answers its read time-out",
       [&] {
         const auto r = generate_chat_stream(input("hold a1"), [](const ChatStreamEvent&) { return true; });
         // No other road runs past the bound that ran out.
         return !r.ok() && r.error().rfind("ipc_read_timeout|", 0) == 0;
       },
       false, [&] { return generate_chat(input("hold b1")).ok(); }, "b1"},
      {"protocol failure while a load is queued",
       [&] { return resident_generate(input("hold a2")).error() == "worker_desync|unexpected EOF on blocking response"; },
       true, [&] { return ensure_resident_worker((dir_ / "holdload").string(), norvix::test::test_slot_wait()).ok(); }, "load"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first_tag = c.kill_first_worker ? "a2" : "a1";
    env_.set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "1000");
    ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
    auto first = std::async(std::launch::async, c.first_call);
    const int first_worker = hold_.wait_held(first_tag);
    ASSERT_GT(first_worker, 0);
    // The first caller reads under its 1 s time-out; the queued caller waits longer.
    env_.set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "30000");
    auto second = std::async(std::launch::async, c.second_call);
    wait_for_slot_waiters(1);
    if (c.kill_first_worker) ::kill(first_worker, SIGKILL);
    const int fresh_worker = hold_.wait_held(c.second_tag);
    ASSERT_GT(fresh_worker, 0) << "the queued caller never got a worker of its own";
    ASSERT_TRUE(ready(first)) << "the failed caller waited for the queued caller's slot";
    EXPECT_TRUE(first.get());
    hold_.release(c.second_tag);
    EXPECT_TRUE(second.get());
    EXPECT_EQ(resident_worker_pid(), fresh_worker) << "the queued caller's worker was shut down";
    shutdown_resident_worker();
  }
}

TEST_F(ResidentFakeTest, DepartureIsNoFailureAndNeverEndsAQueuedExchange) {
  ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
  reset_worker_error_streak();
  EXPECT_FALSE(resident_generate(input("error ipc_error")).ok());  // one application error: streak 1
  const auto errors = resident_worker_total_errors();

  env_.set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "30000");  // only the departure ends the silent exchange
  // A consumer that leaves while its worker is silent.
  auto leaving = input("hold d");
  leaving.cancelled = std::make_shared<std::atomic<bool>>(false);
  std::vector<DeltaItem> left_items;
  auto departing = std::async(std::launch::async, [&] {
    resident_delta_stream(leaving, [&](const DeltaItem& item) {
      left_items.push_back(item);
      return true;
    });
  });
  const int departed_pid = hold_.wait_held("d");
  ASSERT_GT(departed_pid, 0);
  // Another exchange, past its ensure, queues for the slot behind it.
  std::vector<DeltaItem> queued_items;
  auto queued = std::async(std::launch::async, [&] {
    return resident_delta_exchange(input("route queued"), [&](const DeltaItem& item) {
      queued_items.push_back(item);
      return true;
    });
  });
  wait_for_slot_waiters(1);
  leaving.cancelled->store(true);
  ASSERT_TRUE(ready(departing)) << "the departure was not noticed while the worker was silent";
  departing.get();
  EXPECT_TRUE(left_items.empty());
  expect_gone(departed_pid);  // its own worker was ended

  EXPECT_FALSE(queued.get());  // no error item
  std::string text;
  for (const auto& item : queued_items) {
    EXPECT_FALSE(item.is_error) << item.text;
    text += item.text;
  }
  EXPECT_EQ(text, "resident:route queued");
  EXPECT_EQ(resident_worker_total_errors(), errors);  // neither the departure nor the emptied slot counted

  // A consumer that stops reading mid-answer, right after an application
  // error: the streak stays at 1.
  EXPECT_FALSE(resident_generate(input("error ipc_error")).ok());
  ASSERT_EQ(resident_worker_error_streak(), 1u);
  int delivered = 0;
  EXPECT_FALSE(resident_delta_exchange(input("slowstream"), [&](const DeltaItem& item) {
    EXPECT_FALSE(item.is_error) << item.text;
    ++delivered;
    return false;
  }));
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(resident_worker_error_streak(), 1u);
  EXPECT_EQ(resident_worker_total_errors(), errors + 1);
}

TEST_F(ResidentFakeTest, BlockingRouterFallsBackOnceAndCountsOnce) {
  auto& m = mlx_route_metrics();
  const auto resident_ok = m.resident_blocking_ok.load(), subprocess = m.subprocess_blocking_calls.load();
  const auto vlm = m.worker_no_vlm_errors.load(), errors = resident_worker_total_errors();
  const auto r = generate_chat(input("error worker_no_vlm"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "echo:error worker_no_vlm");  // the per-request fake answered
  EXPECT_EQ(m.worker_no_vlm_errors.load(), vlm + 1);
  EXPECT_EQ(resident_worker_total_errors(), errors + 1);
  EXPECT_EQ(m.subprocess_blocking_calls.load(), subprocess + 1);
  EXPECT_EQ(m.resident_blocking_ok.load(), resident_ok);
}

TEST_F(ResidentFakeTest, AbandonedStreamThenCleanRequest) {
  int delivered = 0;
  resident_delta_stream(input("slowstream"), [&](const DeltaItem& item) {
    EXPECT_FALSE(item.is_error) << item.text;
    ++delivered;
    return false;  // the consumer goes away after the first piece
  });
  EXPECT_EQ(delivered, 1);
  const auto abandoned = worker_pid();
  std::vector<std::string> pieces;
  resident_delta_stream(input("fresh answer"), [&](const DeltaItem& item) {
    EXPECT_FALSE(item.is_error) << item.text;
    pieces.push_back(item.text);
    return true;
  });
  // The abandoned stream was cancelled in its worker, which answers next.
  EXPECT_EQ(pieces, (std::vector<std::string>{"echo:fresh", " answer"}));
  EXPECT_EQ(worker_pid(), abandoned);
}

// A caller that leaves a lone exchange (a blocking generate, a stream the
// shared batch does not take), and a desktop stream past its hard deadline,
// have it cancelled inside the worker: a worker that answers the cancel stays
// loaded and serves the next request, and the ending is no failure; one that
// ignores the cancel is replaced once its bound has passed, and one that
// answers it with an error instead of the cancelled answer at once; the next
// request then gets a fresh worker. An error the request met before the
// worker read the cancel, crossing it, is its answer: the worker stays. The
// desktop stream's consumer hears of its deadline at the deadline, not once
// the cancel has been answered.
TEST_F(ResidentFakeTest, ADepartedLoneExchangeIsCancelledInItsWorker) {
  enum class Road { Blocking, Delta, PastDeadline };
  enum class Answer { Cancelled, OwnError, Ignored, Error };
  struct Case {
    const char* name;
    const char* content;
    Road road;
    Answer answer;
  };
  const Case cases[] = {
      {"blocking, cancel answered", "work 30", Road::Blocking, Answer::Cancelled},
      {"blocking, cancel ignored", "deaf", Road::Blocking, Answer::Ignored},
      {"blocking, cancel answered by an error", "miswork 30", Road::Blocking, Answer::Error},
      {"blocking, its own error crossing the cancel", "failslow 1.5", Road::Blocking, Answer::OwnError},
      {"stream, cancel answered", "slowstream", Road::Delta, Answer::Cancelled},
      {"stream, cancel ignored", "deaf", Road::Delta, Answer::Ignored},
      {"stream, cancel answered by an error", "miswork 30", Road::Delta, Answer::Error},
      {"stream, its own error crossing the cancel", "failslow 1.5", Road::Delta, Answer::OwnError},
      {"desktop stream past its deadline, cancel answered", "slowstream", Road::PastDeadline, Answer::Cancelled},
      {"desktop stream past its deadline, cancel ignored", "deaf", Road::PastDeadline, Answer::Ignored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
    const auto pid = worker_pid();
    const auto errors = resident_worker_total_errors();
    auto leaving = input(c.content);
    leaving.cancelled = std::make_shared<std::atomic<bool>>(false);
    const auto left_at = std::chrono::steady_clock::now() + milliseconds(500);
    std::future<void> cancel_soon;
    if (c.road != Road::PastDeadline) {
      cancel_soon = std::async(std::launch::async, [&] {
        std::this_thread::sleep_until(left_at);
        leaving.cancelled->store(true);
      });
    }
    if (c.road == Road::Delta) {
      std::vector<DeltaItem> items;
      EXPECT_FALSE(resident_delta_exchange(leaving, [&](const DeltaItem& item) {
        items.push_back(item);
        return true;
      }));
      for (const auto& item : items) EXPECT_FALSE(item.is_error) << item.text;
    } else if (c.road == Road::Blocking) {
      const auto r = resident_generate(leaving);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), kCallerGone);
    } else {
      std::optional<std::chrono::steady_clock::time_point> told_at;
      const auto r = resident_chat_stream(
          leaving, [](const ChatStreamEvent&) { return true; }, 5, std::chrono::steady_clock::now(), left_at,
          [&] { told_at = std::chrono::steady_clock::now(); });
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().hard_timeout);
      ASSERT_TRUE(told_at.has_value()) << "the consumer never heard of its deadline";
      EXPECT_LT(*told_at - left_at, kCancelAnswerBound / 2) << "the consumer heard of its deadline late";
    }
    const auto took = std::chrono::steady_clock::now() - left_at;
    const bool kept = c.answer == Answer::Cancelled || c.answer == Answer::OwnError;
    if (kept) {
      EXPECT_LT(took, kCancelAnswerBound) << "the cancel was not answered";
      EXPECT_EQ(resident_worker_pid(), pid) << "the worker was shut down";
      EXPECT_EQ(resident_worker_total_errors(), errors);
    } else if (c.answer == Answer::Ignored) {
      EXPECT_GE(took, kCancelAnswerBound - milliseconds(1000)) << "the worker was not given its bound";
      expect_gone(pid);
    } else {
      EXPECT_LT(took, std::chrono::seconds(4)) << "the error was not taken as the cancel's answer";
      expect_gone(pid);
    }
    ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
    const auto next = resident_generate(input("route next"));
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(*next, "resident:route next");
    EXPECT_EQ(worker_pid() == pid, kept);
    shutdown_resident_worker();
  }
}

// A lone stream (one the shared batch does not take) queues for the slot for
// as long as its consumer stays, whatever the read time-out (1 s here):
// behind an answer that shows progress for three read time-outs it is
// answered then. A consumer that leaves while it waits ends its wait without
// an error item and without counting against the worker.
TEST_F(ResidentFakeTest, ALoneStreamWaitsForTheSlotWhileItsConsumerStays) {
  ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
  const auto errors = resident_worker_total_errors();
  auto ahead = std::async(std::launch::async, [&] { return resident_generate(input("work 3")); });
  for (int i = 0; i < 1000 && !resident_slot_busy(); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(resident_slot_busy());

  auto leaving = input("route left");
  leaving.cancelled = std::make_shared<std::atomic<bool>>(false);
  std::vector<DeltaItem> left_items, queued_items;
  auto departing = std::async(std::launch::async, [&] {
    resident_delta_stream(leaving, [&](const DeltaItem& item) {
      left_items.push_back(item);
      return true;
    });
  });
  auto queued = std::async(std::launch::async, [&] {
    resident_delta_stream(input("route queued"), [&](const DeltaItem& item) {
      queued_items.push_back(item);
      return true;
    });
  });
  wait_for_slot_waiters(2);
  leaving.cancelled->store(true);
  ASSERT_TRUE(ready(departing)) << "the departure was not noticed while waiting for the slot";
  departing.get();
  EXPECT_TRUE(left_items.empty());

  const auto first = ahead.get();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, "echo:work 3");
  ASSERT_TRUE(ready(queued));
  queued.get();
  std::string text;
  for (const auto& item : queued_items) {
    EXPECT_FALSE(item.is_error) << item.text;
    text += item.text;
  }
  EXPECT_EQ(text, "resident:route queued");
  EXPECT_EQ(resident_worker_total_errors(), errors);
}

TEST_F(ResidentFakeTest, KilledWorkerClosesTheStreamAndTheNextRequestRespawns) {
  std::vector<ChatStreamEvent> events;
  const auto r = generate_chat_stream(input("slowstream"), [&](const ChatStreamEvent& e) {
    if (e.delta) ::kill(worker_pid(), SIGKILL);
    events.push_back(e);
    return true;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "worker_desync|stream ended without done line");
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(events.back().done);
  EXPECT_TRUE(events.back().error);
  const auto next = stream_chat_to_channel(input("after kill"));
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->text, "echo:after kill");
  EXPECT_TRUE(next->events.back().done);
  EXPECT_EQ(next->events.back().finish_reason, "stop");
}

// An unload never waits for the slot: one of another model leaves the busy
// worker at once, and one of the worker's own model is answered at once too,
// the worker going as soon as the request it serves has ended.
TEST_F(ResidentFakeTest, AnUnloadNeverWaitsForTheSlot) {
  env_.set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "30000");
  ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
  auto chat = std::async(std::launch::async, [&] { return resident_generate(input("hold busy")); });
  const int pid = hold_.wait_held("busy");
  ASSERT_GT(pid, 0);
  const std::pair<std::string, bool> unloads[] = {
      {(dir_ / "other").string(), false},
      {canonical_model_path(model()), true},
  };
  for (const auto& [path, held] : unloads) {
    SCOPED_TRACE(path);
    auto unload = std::async(std::launch::async, [&, p = path] { return resident_files_unloaded(p); });
    const bool answered = unload.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!answered) hold_.release("busy");  // so a wrong build ends instead of hanging
    ASSERT_TRUE(answered) << "the unload waited for the request holding the worker";
    EXPECT_EQ(unload.get(), held);
    EXPECT_FALSE(test::process_group_gone(pid)) << "the worker went before its request ended";
  }
  hold_.release("busy");
  const auto answer = chat.get();
  ASSERT_TRUE(answer.ok()) << answer.error();
  expect_gone(pid);
  EXPECT_FALSE(resident_worker_pid());
}

TEST_F(ResidentFakeTest, EnsureReusesReplacesAndRespawns) {
  ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
  const auto first = worker_pid();
  std::filesystem::create_symlink(dir_ / "model", dir_ / "link");
  ASSERT_TRUE(ensure_resident_worker("  " + (dir_ / "link").string() + " ", norvix::test::test_slot_wait()).ok());
  EXPECT_EQ(worker_pid(), first);  // same canonical path: pinged, reused

  auto reserved = ensure_for_path(model(), std::nullopt, 256, norvix::test::test_slot_wait());
  ASSERT_TRUE(reserved.ok()) << reserved.error();
  EXPECT_EQ(reserved->reserve_target_mb, 256u);  // absent in the reply: the requested reserve
  EXPECT_NE(worker_pid(), first);
  expect_gone(first);
  const auto second = worker_pid();
  ASSERT_TRUE(ensure_for_path(model(), std::nullopt, std::nullopt, norvix::test::test_slot_wait()).ok());
  EXPECT_EQ(worker_pid(), second);  // no reserve asked: never a reason to replace

  env_.set("FAKE_PING_NOT_OK", "1");  // read by the next worker; the current one answers ok
  ASSERT_TRUE(ensure_resident_worker((dir_ / "model").string(), norvix::test::test_slot_wait()).ok());
  EXPECT_EQ(worker_pid(), second);

  const auto refused = ensure_resident_worker((dir_ / "fail_load").string(), norvix::test::test_slot_wait());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "worker_load|unknown");
  expect_gone(worker_pid());  // the refused worker is ended, not abandoned
}

TEST_F(ResidentFakeTest, FailedPingEndsTheWorker) {
  env_.set("FAKE_PING_NOT_OK", "1");
  ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
  const auto first = worker_pid();
  ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());  // ping not ok: respawned
  EXPECT_NE(worker_pid(), first);
  expect_gone(first);
}

TEST_F(ResidentFakeTest, TwoApplicationErrorsInARowEndTheWorker) {
  ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
  const auto pid = worker_pid();
  reset_worker_error_streak();
  EXPECT_EQ(resident_generate(input("error ipc_error")).error(), "ipc_error|failed on purpose");
  ASSERT_TRUE(resident_generate(input("fine")).ok());
  EXPECT_FALSE(resident_generate(input("error ipc_error")).ok());
  EXPECT_EQ(resident_worker_error_streak(), 1u);
  EXPECT_TRUE(resident_worker_id());  // an error, a success, an error: kept
  EXPECT_FALSE(resident_generate(input("error ipc_error")).ok());
  EXPECT_FALSE(resident_worker_id());
  expect_gone(pid);
}

TEST_F(ResidentFakeTest, BlockingReplyFaults) {
  ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
  EXPECT_EQ(resident_generate(input("okonly")).error(), "响应缺少 text");
  ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
  // A request for another model is served by a worker of its own model,
  // started in its turn, never answered with the other model's state.
  const auto first = worker_pid();
  auto other = input("x");
  other.model_path = (dir_ / "elsewhere").string();
  EXPECT_EQ(*resident_generate(other), "echo:x");
  expect_gone(first);
  ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
  const auto pid = worker_pid();
  EXPECT_EQ(resident_generate(input("exit")).error(), "worker_desync|unexpected EOF on blocking response");
  expect_gone(pid);
  shutdown_resident_worker();
  EXPECT_EQ(*resident_generate(input("x")), "echo:x");  // an empty slot gets a worker
}

TEST_F(ResidentFakeTest, StreamClosingEventsOfTheResidentRoute) {
  ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
  std::vector<ChatStreamEvent> events;
  auto sink = [&](const ChatStreamEvent& e) {
    events.push_back(e);
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  auto blank = resident_chat_stream(input("blank"), sink, 5, start, std::nullopt);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(events.back().error_code, "no_visible_content");
  EXPECT_TRUE(resident_worker_id());  // a complete answer: the worker stays

  // Through the router a non-fallback failure adds the "resident_stream" closing event.
  events.clear();
  auto routed = generate_chat_stream(input("error ipc_error"), sink);
  ASSERT_FALSE(routed.ok());
  EXPECT_EQ(routed.error(), "ipc_error|failed on purpose");
  EXPECT_EQ(events.back().error_code, "resident_stream");
  // A capability error falls back to the per-request child.
  events.clear();
  const auto fallbacks = mlx_route_metrics().resident_to_subprocess_fallbacks.load();
  auto fell_back = generate_chat_stream(input("error worker_no_vlm"), sink);
  ASSERT_TRUE(fell_back.ok()) << fell_back.error();
  EXPECT_EQ(*fell_back, "echo:error worker_no_vlm");
  EXPECT_EQ(mlx_route_metrics().resident_to_subprocess_fallbacks.load(), fallbacks + 1);
}

TEST_F(ResidentFakeTest, BatchRepliesAreCheckedAgainstTheItems) {
  ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
  ResidentBatchRequest req;
  req.model_path = model();
  req.work = take_work_ticket();
  req.items = {{"a", {{"user", "1", std::nullopt}}, 4, std::nullopt, std::nullopt},
               {"b", {{"user", "2", std::nullopt}}, 4, 0.5f, std::nullopt}};
  auto ok = resident_batch_generate(req);
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(ok->results.size(), 2u);
  EXPECT_EQ(ok->results[1].text, "echo:b:2");
  // Rows without a text are empty answers, not a failed batch.
  req.items[0].messages[0].content = "batch_no_text";
  auto textless = resident_batch_generate(req);
  ASSERT_TRUE(textless.ok()) << textless.error();
  ASSERT_EQ(textless->results.size(), 2u);
  EXPECT_EQ(textless->results[0].text, "");
  EXPECT_EQ(textless->results[1].text, "");
  req.items[0].messages[0].content = "1";
  req.items[1].id = "swap";
  auto swapped = resident_batch_generate(req);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), "worker_batch|result id mismatch: expected a got swap");
  req.items.clear();
  EXPECT_EQ(resident_batch_generate(req).error(), "batch_generate: empty items");
}

// A row whose caller left before its batch went is not sent: the batch line
// holds the others and the row comes back empty, and a batch whose callers
// all left sends nothing. A row whose caller leaves while the worker runs the
// batch is cancelled there (a cancel_rows line naming the batch and the row)
// and comes back empty. The other rows keep their answers.
TEST_F(ResidentFakeTest, ARowWhoseCallerLeftIsNotSentOrIsCancelledInTheWorker) {
  const auto log = dir_ / "requests.log";
  env_.set("FAKE_WORKER_REQUEST_LOG", log.string());
  ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
  enum class Leaves { BeforeItGoes, AllBeforeItGoes, WhileItRuns };
  struct Case {
    const char* name;
    Leaves leaves;
    std::vector<std::string> sent;  // the ids of the batch line; empty: no line
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"b leaves before", Leaves::BeforeItGoes, {"a", "c"}, {"echo:a:hold r0", "", "echo:c:3"}},
      {"all leave before", Leaves::AllBeforeItGoes, {}, {"", "", ""}},
      {"b leaves while it runs", Leaves::WhileItRuns, {"a", "b", "c"}, {"echo:a:hold r2", "", "echo:c:3"}},
  };
  // The lines the worker received since `from` bytes of its log, parsed.
  auto received_since = [&](std::size_t from) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(test::read_file(log).substr(from));
    for (std::string line; std::getline(in, line);)
      if (!trim(line).empty()) lines.push_back(nlohmann::json::parse(line));
    return lines;
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string tag = "r" + std::to_string(n);
    ResidentBatchRequest req;
    req.model_path = model();
    req.work = take_work_ticket();
    for (const char* id : {"a", "b", "c"}) {
      const std::string content = id == std::string("a") ? "hold " + tag : id == std::string("b") ? "2" : "3";
      req.items.push_back({id, {{"user", content, std::nullopt}}, 4, std::nullopt, std::nullopt,
                           std::make_shared<std::atomic<bool>>(c.leaves == Leaves::AllBeforeItGoes)});
    }
    if (c.leaves == Leaves::BeforeItGoes) req.items[1].cancelled->store(true);
    if (c.leaves != Leaves::WhileItRuns) hold_.release(tag);
    const auto from = test::read_file(log).size();
    auto answer = std::async(std::launch::async, [&] { return resident_batch_generate(req); });
    if (c.leaves == Leaves::WhileItRuns) {
      ASSERT_GT(hold_.wait_held(tag), 0);
      req.items[1].cancelled->store(true);
      auto cancel_sent = [&] {
        for (const auto& line : received_since(from))
          if (line["op"] == "cancel_rows") return line["ids"] == nlohmann::json::array({"b"});
        return false;
      };
      for (int i = 0; i < 3000 && !cancel_sent(); ++i) std::this_thread::sleep_for(milliseconds(10));
      EXPECT_TRUE(cancel_sent()) << "no cancel_rows line for the row whose caller left";
      hold_.release(tag);
    }
    ASSERT_TRUE(ready(answer));
    const auto got = answer.get();
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->results.size(), c.texts.size());
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(got->results[i].id, req.items[i].id);
      EXPECT_EQ(got->results[i].text, c.texts[i]) << req.items[i].id;
    }
    std::vector<std::string> sent;
    for (const auto& line : received_since(from)) {
      if (line["op"] != "batch_generate") continue;
      for (const auto& item : line["items"]) sent.push_back(item["id"].get<std::string>());
    }
    EXPECT_EQ(sent, c.sent);
  }
}

// A batch whose callers all left, or whose deadline passed, ends inside its
// worker: every row is cancelled there and the batch's answer is read, so a
// worker that answers stays loaded, serves the next request and counts no
// failure; one that ignores the cancel is replaced once its bound has passed.
// The callers leave as the micro-batch's do: each row's flag, then the
// batch's.
TEST_F(ResidentFakeTest, ABatchWhoseCallersLeftOrWhoseDeadlinePassedEndsInItsWorker) {
  enum class Ending { AllLeave, Deadline };
  struct Case {
    const char* name;
    Ending ending;
    const char* first;  // the first row's content
    bool answers_cancel;
  };
  const Case cases[] = {
      {"all callers leave, cancel answered", Ending::AllLeave, "work 30", true},
      {"all callers leave, cancel ignored", Ending::AllLeave, "deaf", false},
      {"deadline passes, cancel answered", Ending::Deadline, "work 30", true},
      {"deadline passes, cancel ignored", Ending::Deadline, "deaf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
    const auto pid = worker_pid();
    const auto errors = resident_worker_total_errors();
    ResidentBatchRequest req;
    req.model_path = model();
    req.work = take_work_ticket();
    req.cancelled = std::make_shared<std::atomic<bool>>(false);
    for (const char* id : {"a", "b"}) {
      req.items.push_back({id, {{"user", id == std::string("a") ? c.first : "2", std::nullopt}}, 4, std::nullopt,
                           std::nullopt, std::make_shared<std::atomic<bool>>(false)});
    }
    const auto ends_at = std::chrono::steady_clock::now() + milliseconds(500);
    std::future<void> leave_soon;
    if (c.ending == Ending::Deadline) {
      req.deadline = ends_at;
    } else {
      leave_soon = std::async(std::launch::async, [&] {
        std::this_thread::sleep_until(ends_at);
        for (auto& item : req.items) item.cancelled->store(true);
        req.cancelled->store(true);
      });
    }
    const auto r = resident_batch_generate(req);
    const auto took = std::chrono::steady_clock::now() - ends_at;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.ending == Ending::Deadline ? kCallerDeadlinePassed : kCallerGone);
    if (c.answers_cancel) {
      EXPECT_LT(took, kCancelAnswerBound) << "the cancel was not answered";
      EXPECT_EQ(resident_worker_pid(), pid) << "the worker was shut down";
      EXPECT_EQ(resident_worker_total_errors(), errors);
    } else {
      EXPECT_GE(took, kCancelAnswerBound - milliseconds(1000)) << "the worker was not given its bound";
      expect_gone(pid);
    }
    ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
    const auto next = resident_generate(input("route next"));
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(*next, "resident:route next");
    EXPECT_EQ(worker_pid() == pid, c.answers_cancel);
    shutdown_resident_worker();
  }
}

TEST_F(ResidentFakeTest, WorkerDoesNotOutliveTheProgram) {
  SpawnOptions o;
  o.program = std::string(std::getenv("NORVIX_TEST_TOOLS_DIR")) + "/resident_orphan_tool";
  o.args = {model()};
  o.environment = build_child_environment({});
  auto tool = ChildProcess::spawn(o);
  ASSERT_TRUE(tool.ok()) << tool.error();
  const auto line = (*tool)->read_line(milliseconds(30000));
  ASSERT_EQ(line.outcome, IoOutcome::Ok) << (*tool)->stderr_text(milliseconds(1000));
  const int pid = std::stoi(line.line);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE((*tool)->wait_for(milliseconds(10000)));
  expect_gone(pid);
}

TEST(ResidentSwitchTest, EnvironmentAndProfileLookups) {
  test::ScopedEnv env;
  const std::pair<std::optional<std::string>, bool> switches[] = {
      {std::nullopt, true}, {"0", false}, {"FALSE", false}, {"no", true}, {" 0", true}};
  set_resident_worker_switch(true);
  for (const auto& [value, enabled] : switches) {
    env.set("VESMAR_MLX_RESIDENT", value);
    EXPECT_EQ(resident_worker_enabled(), enabled) << value.value_or("<unset>");
  }
  env.set("VESMAR_MLX_RESIDENT", std::nullopt);
  set_resident_worker_switch(false);
  EXPECT_FALSE(resident_worker_enabled());
  set_resident_worker_switch(true);

  env.set("VESMAR_MLX_RESIDENT_LOAD_PROFILE", "  VLM ");
  EXPECT_EQ(resident_load_profile("/m/llama", std::nullopt), "vlm");
  EXPECT_EQ(resident_load_profile("/m/llama", " Text"), "text");
  env.set("VESMAR_MLX_RESIDENT_LOAD_PROFILE", "fast");
  EXPECT_EQ(resident_load_profile("/m/Qwen2.5-VL-7B", std::nullopt), "vlm");
  EXPECT_EQ(resident_load_profile("/m/Qwen2.5-7B", std::nullopt), "text");
  EXPECT_EQ(resident_load_profile("/m/x", "auto"), "auto");
  // A vision-language checkpoint by its files, under a name without a marker.
  env.set("VESMAR_MLX_RESIDENT_LOAD_PROFILE", std::nullopt);
  test::TempDir dir;
  test::write_file(dir / "Road-2B" / "config.json", R"({"model_type": "qwen2_vl", "vision_config": {}})");
  test::write_file(dir / "Road-2B-text" / "config.json", R"({"model_type": "qwen2"})");
  EXPECT_EQ(resident_load_profile((dir / "Road-2B").string(), std::nullopt), "vlm");
  EXPECT_EQ(resident_load_profile((dir / "Road-2B-text").string(), std::nullopt), "text");
}

TEST(ResidentLineTest, GenerateAndBatchLinesKeepEveryMember) {
  IpcChatInput in;
  in.messages = {{"user", "hi", std::nullopt}};
  in.max_tokens = 8;
  in.options.stop = std::vector<std::string>{"", ""};
  auto line = resident_generate_line(in, true);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->dump(),
            R"({"frequency_penalty":null,"kv_bits":null,"kv_group_size":null,"logit_bias":null,"max_kv_size":null,)"
            R"("max_tokens":8,"messages":[{"content":"hi","role":"user"}],"mlx_cpu_threads":null,)"
            R"("mlx_random_seed":null,"op":"generate","presence_penalty":null,"quantized_kv_start":null,)"
            R"("stream":true,"temperature":null,"top_p":null,"ui_lang":null})");

  test::ScopedEnv env;
  env.set("VESMAR_BATCH_PREFILL_BATCH_SIZE", " 8 ").set("VESMAR_BATCH_COMPLETION_BATCH_SIZE", "0")
      .set("VESMAR_BATCH_PREFILL_STEP_SIZE", "many");
  ResidentBatchRequest req;
  req.items = {{"a", {{"user", "1", std::nullopt}}, 4, std::nullopt, 0.5f}};
  req.options.stop = std::vector<std::string>{"", "END"};
  auto batch = resident_batch_line(req);
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ((*batch)["prefill_batch_size"], 8);
  EXPECT_FALSE(batch->contains("completion_batch_size"));
  EXPECT_FALSE(batch->contains("prefill_step_size"));
  EXPECT_EQ((*batch)["stop"], nlohmann::json::array({"END"}));
  EXPECT_EQ((*batch)["items"][0].dump(), R"({"id":"a","max_tokens":4,"messages":[{"content":"1","role":"user"}],"top_p":0.5})");
}

// The watchdog against the fake: FAKE_PING_FAULT_FILE chooses the ping's fault.
class WatchdogFakeTest : public ResidentFakeTest {
 protected:
  void SetUp() override {
    ResidentFakeTest::SetUp();
    env_.set("FAKE_PING_FAULT_FILE", fault_file().string());
  }
  void TearDown() override {
    std::filesystem::remove(fault_file());
    ResidentFakeTest::TearDown();
  }
  std::filesystem::path fault_file() const { return dir_ / "ping-fault"; }
  void set_fault(const std::string& fault) const {
    if (fault.empty()) {
      std::filesystem::remove(fault_file());
    } else {
      test::write_file(fault_file(), fault);
    }
  }
  // A fresh hold folder, so an earlier release does not let a new hold pass.
  test::WorkerHold& fresh_hold() {
    case_hold_ = std::make_unique<test::WorkerHold>();
    env_.set("FAKE_HOLD_DIR", case_hold_->dir());
    return *case_hold_;
  }
  // The next chat is served by a resident worker with its own answer.
  void expect_own_answer(const std::string& content) const {
    const auto answer = generate_chat(input(content));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "resident:" + content);
  }
  // Out of a 1 ms cooldown: the clock has moved past the last soft recovery.
  static void leave_the_cooldown() {
    while (static_cast<std::uint64_t>(now_ms()) <= last_soft_recovery_ms()) std::this_thread::yield();
  }

  std::unique_ptr<test::WorkerHold> case_hold_;
};

TEST_F(WatchdogFakeTest, EachPingFaultInAndOutOfTheCooldown) {
  struct Case {
    const char* fault;
    bool in_cooldown;
    WatchdogTick want;
  };
  const Case cases[] = {
      {"", false, WatchdogTick::Alive},
      {"hold", false, WatchdogTick::Recovered},  // answers past the read time-out
      {"hold", true, WatchdogTick::CooldownShutDown},
      {"exit", true, WatchdogTick::CooldownShutDown},
      {"garbage", true, WatchdogTick::CooldownShutDown},
      {"notok", true, WatchdogTick::CooldownKept},
      {"notok", false, WatchdogTick::Recovered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + (c.in_cooldown ? " in the cooldown" : " out of the cooldown"));
    auto& hold = fresh_hold();
    // Out of the cooldown: 1 ms since the last soft recovery, which lies before
    // the worker below was started.
    env_.set("VESMAR_INFERENCE_RECOVERY_COOLDOWN_MS", c.in_cooldown ? "3600000" : "1");
    if (c.in_cooldown) mark_soft_recovery();
    expect_own_answer("route before");
    if (!c.in_cooldown) leave_the_cooldown();
    const int pid = worker_pid();
    const auto soft_before = last_soft_recovery_ms();

    set_fault(c.fault);
    EXPECT_EQ(inference_watchdog_tick(), c.want);
    set_fault("");
    hold.release("ping");  // a worker still in the slot would now answer the next caller's line

    const bool replaced = c.want == WatchdogTick::Recovered || c.want == WatchdogTick::CooldownShutDown;
    if (replaced) {
      expect_gone(pid);
    } else {
      EXPECT_EQ(resident_worker_pid(), pid);
    }
    if (c.want == WatchdogTick::Recovered) {
      EXPECT_GT(last_soft_recovery_ms(), soft_before);
    } else {
      EXPECT_EQ(last_soft_recovery_ms(), soft_before);
    }
    expect_own_answer("route after");
    EXPECT_EQ(worker_pid() != pid, replaced);
  }
}

TEST_F(WatchdogFakeTest, SoftRecoveriesSucceedWithNothingRunning) {
  EXPECT_EQ(inference_watchdog_tick(), WatchdogTick::Idle);
  const auto soft = last_soft_recovery_ms();
  EXPECT_EQ(recover_inference_soft_user(), "resident worker shut down; next MLX request will respawn the worker");
  EXPECT_EQ(last_soft_recovery_ms(), soft);  // a user's soft recovery leaves the cooldown alone

  expect_own_answer("route one");
  const int pid = worker_pid();
  EXPECT_EQ(recover_inference_soft_user(), "resident worker shut down; next MLX request will respawn the worker");
  expect_gone(pid);
  EXPECT_EQ(last_soft_recovery_ms(), soft);

  // Switched off, the watchdog leaves a running worker alone.
  expect_own_answer("route two");
  set_fault("exit");
  set_resident_worker_switch(false);
  EXPECT_EQ(inference_watchdog_tick(), WatchdogTick::Idle);
  set_resident_worker_switch(true);
  set_fault("");
  EXPECT_EQ(resident_worker_pid(), worker_pid());
}

TEST_F(WatchdogFakeTest, RunningTaskReplacesALateWorkerAndStopsWhileWaitingForTheSlot) {
  env_.set("VESMAR_INFERENCE_WATCHDOG_INTERVAL_SECS", "1").set("VESMAR_INFERENCE_RECOVERY_COOLDOWN_MS", "1");
  expect_own_answer("route first");
  leave_the_cooldown();
  const int pid = worker_pid();
  set_fault("hold");
  {
    auto watchdog = spawn_inference_watchdog();
    ASSERT_TRUE(watchdog);
    ASSERT_EQ(hold_.wait_held("ping"), pid);
    expect_gone(pid);  // the read time-out broke the ping
  }
  set_fault("");
  hold_.release("ping");
  expect_own_answer("route next");
  EXPECT_NE(worker_pid(), pid);

  // A generation holds the slot: the tick waits for it, and a stop ends the wait.
  env_.set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "60000");
  auto generation = std::async(std::launch::async, [&] { return generate_chat(input("hold gen")); });
  ASSERT_GT(hold_.wait_held("gen"), 0);
  auto watchdog = spawn_inference_watchdog();
  ASSERT_TRUE(watchdog);
  wait_for_slot_waiters(1);
  auto stopped = std::async(std::launch::async, [&] { watchdog->stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "stop waited for the slot";
  EXPECT_EQ(watchdog->ticks(), 0u);
  hold_.release("gen");
  const auto answer = generation.get();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "echo:hold gen");
}

}  // namespace
}  // namespace norvix
