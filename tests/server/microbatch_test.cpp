// Micro-batching of non-streamed legacy chat requests: the settings, the
// submission rule, batch forming, and the batch exchange against the fake
// resident worker (fault injection) and the tiny real model.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/deadline.h"
#include "inference/python_interpreter.h"
#include "inference/resident_generation.h"
#include "inference/resident_worker.h"
#include "server/admission.h"
#include "server/microbatch.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"
#include "support/worker_hold.h"

namespace norvix {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using Outcome = Result<BackendChatReply, std::string>;

struct Submission {
  BackendChatRequest request;
  std::uint32_t prompt_tokens = 0;
  milliseconds wait{30000};
};

asio::awaitable<void> submit_into(Submission s, std::optional<Outcome>* out) {
  *out = co_await submit_legacy_microbatch(std::move(s.request), s.prompt_tokens, deadline_after_ms(s.wait.count()));
}

// Submits in the given order from one connection thread and waits for every outcome.
std::vector<Outcome> submit_together(std::vector<Submission> subs) {
  asio::io_context io;
  std::vector<std::optional<Outcome>> outs(subs.size());
  for (std::size_t i = 0; i < subs.size(); ++i) asio::co_spawn(io, submit_into(std::move(subs[i]), &outs[i]), asio::detached);
  io.run();
  std::vector<Outcome> done;
  for (auto& o : outs) done.push_back(std::move(*o));
  return done;
}

// Holds the resident worker's slot until an exchange waits for it, so jobs
// submitted meanwhile meet a busy worker and form one batch.
class BusyUntilWaited {
 public:
  BusyUntilWaited() : held_(lock_resident_slot(std::chrono::seconds(30))) {
    EXPECT_TRUE(held_.has_value());
    releaser_ = std::thread([this] {
      while (resident_slot_waiters() == 0 && !done_.load()) std::this_thread::sleep_for(milliseconds(1));
      held_.reset();
    });
  }
  ~BusyUntilWaited() {
    done_.store(true);
    releaser_.join();
  }

 private:
  decltype(lock_resident_slot(std::chrono::seconds(30))) held_;
  std::atomic<bool> done_{false};
  std::thread releaser_;
};

// As submit_together, while the resident worker is busy: the slot is held
// until the dispatcher's exchange waits for it, so the jobs meet in one window
// instead of the first one leaving alone at once.
std::vector<Outcome> submit_while_busy(std::vector<Submission> subs) {
  BusyUntilWaited busy;
  return submit_together(std::move(subs));
}

struct Counters {
  std::uint64_t batches, rows, singles;
  static Counters now() {
    auto& s = legacy_concurrency_stats();
    return {s.legacy_microbatch_batches.load(), s.legacy_microbatch_rows_total.load(),
            s.legacy_microbatch_single_rows.load()};
  }
  Counters since(const Counters& before) const {
    return {batches - before.batches, rows - before.rows, singles - before.singles};
  }
};

BackendChatRequest chat_request(const std::string& model_path, std::string content,
                                std::optional<std::string> model_id = std::nullopt) {
  BackendChatRequest r;
  r.messages = {{"user", std::move(content), std::nullopt}};
  r.model_path = model_path;
  r.model_id = std::move(model_id);
  r.max_tokens = 16;
  r.work = take_work_ticket();
  return r;
}

TEST(MicrobatchSettings, SwitchSizeAndWindowAreReadAsTheyStand) {
  struct Case {
    const char* max_size;
    const char* wait_ms;
    const char* batching;
    std::size_t want_size;
    long want_wait;
    bool want_on;
  };
  constexpr Case kCases[] = {
      {nullptr, nullptr, nullptr, 4, 20, true},
      {"1", "0", "FALSE", 2, 1, false},
      {"100", "5000", "0", 16, 100, false},
      {"abc", "x", " 0", 4, 20, true},
      {" 8", " 50", "no", 4, 20, true},  // not trimmed
      {"8", "50", "", 8, 50, true},
      {"99999999999999999999", "-5", "false", 4, 20, false},
  };
  for (const auto& c : kCases) {
    test::ScopedEnv env;
    env.set("VESMAR_LEGACY_NONSTREAM_MICROBATCH_MAX_SIZE", c.max_size ? std::optional<std::string>(c.max_size) : std::nullopt)
        .set("VESMAR_LEGACY_NONSTREAM_MICROBATCH_WAIT_MS", c.wait_ms ? std::optional<std::string>(c.wait_ms) : std::nullopt)
        .set("VESMAR_LEGACY_NONSTREAM_MICROBATCH", c.batching ? std::optional<std::string>(c.batching) : std::nullopt);
    SCOPED_TRACE(std::string(c.max_size ? c.max_size : "-") + " / " + (c.wait_ms ? c.wait_ms : "-") + " / " +
                 (c.batching ? c.batching : "-"));
    EXPECT_EQ(legacy_microbatch_max_size(), c.want_size);
    EXPECT_EQ(legacy_microbatch_wait().count(), c.want_wait);
    EXPECT_EQ(legacy_microbatch_enabled(), c.want_on);
  }
}

TEST(MicrobatchSettings, KeyJoinsTrimmedPathAndModelId) {
  EXPECT_EQ(microbatch_key(chat_request("  /models/a \n", "x", "org/a")), "/models/a|org/a");
  EXPECT_EQ(microbatch_key(chat_request("/models/a", "x")), "/models/a|");
}

class MicrobatchFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir_ / "model/config.json", "{}");
    test::write_file(dir_ / "fail_load/config.json", "{}");
    env_.set("VESMAR_PYTHON", test::test_python())
        .set("VESMAR_MLX_SCRIPT", (test::fake_workers_dir() / "fake_mlx_chat.py").string())
        .set("VESMAR_MLX_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_mlx_worker.py").string())
        .set("VESMAR_MLX_RESIDENT", std::nullopt)
        .set("VESMAR_LEGACY_NONSTREAM_MICROBATCH", std::nullopt)
        .set("VESMAR_LEGACY_NONSTREAM_MICROBATCH_MAX_SIZE", std::nullopt)
        .set("VESMAR_LEGACY_NONSTREAM_MICROBATCH_WAIT_MS", "100")
        .set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "5000");
    set_resident_worker_switch(true);
    resolve_python_interpreter();
  }
  void TearDown() override { shutdown_resident_worker(); }

  std::string model() const { return (dir_ / "model").string(); }
  Submission job(std::string content, std::uint32_t prompt_tokens, std::optional<std::string> model_id = "m") const {
    return {chat_request(model(), std::move(content), std::move(model_id)), prompt_tokens};
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST_F(MicrobatchFakeTest, OnlyPlainTextRequestsQualify) {
  struct Case {
    const char* name;
    void (*change)(BackendChatRequest&);
    bool want;
  };
  constexpr Case kCases[] = {
      {"plain", [](BackendChatRequest&) {}, true},
      {"empty stop and bias", [](BackendChatRequest& r) { r.options.stop.emplace(); r.options.logit_bias.emplace(); }, true},
      {"sampling options", [](BackendChatRequest& r) { r.options.temperature = 0.2f; r.options.top_p = 0.9f; }, true},
      {"stop", [](BackendChatRequest& r) { r.options.stop = std::vector<std::string>{"END"}; }, false},
      {"logit bias", [](BackendChatRequest& r) { r.options.logit_bias = std::map<std::string, double>{{"1", 2.0}}; }, false},
      {"frequency penalty", [](BackendChatRequest& r) { r.options.frequency_penalty = 0.0f; }, false},
      {"presence penalty", [](BackendChatRequest& r) { r.options.presence_penalty = 0.5f; }, false},
      {"image", [](BackendChatRequest& r) { r.vision = true; }, false},
      {"blank model path", [](BackendChatRequest& r) { r.model_path = " \t"; }, false},
      {"no model path", [](BackendChatRequest& r) { r.model_path.reset(); }, false},
      {"no messages", [](BackendChatRequest& r) { r.messages.clear(); }, false},
  };
  for (const auto& c : kCases) {
    auto r = chat_request(model(), "hi");
    c.change(r);
    EXPECT_EQ(qualifies_for_microbatch(r), c.want) << c.name;
  }
  const auto plain = chat_request(model(), "hi");
  {
    test::ScopedEnv off;
    off.set("VESMAR_LEGACY_NONSTREAM_MICROBATCH", "False");
    EXPECT_FALSE(qualifies_for_microbatch(plain));
  }
  {
    test::ScopedEnv off;
    off.set("VESMAR_MLX_RESIDENT", "0");
    EXPECT_FALSE(qualifies_for_microbatch(plain));
  }
  {
    test::ScopedEnv missing;
    missing.set("VESMAR_MLX_WORKER_SCRIPT", (dir_ / "no_such_worker.py").string());
    EXPECT_FALSE(qualifies_for_microbatch(plain));
  }
}

TEST_F(MicrobatchFakeTest, SameKeyJobsShareOneBatchAndKeepTheirOwnReplies) {
  env_.set("VESMAR_LEGACY_NONSTREAM_MICROBATCH_MAX_SIZE", "3");
  const auto before = Counters::now();
  const auto outs = submit_while_busy({job("alpha", 11), job("beta", 22), job("gamma", 33)});
  const std::vector<std::pair<std::string, std::uint32_t>> want = {
      {"echo:0:alpha", 11}, {"echo:1:beta", 22}, {"echo:2:gamma", 33}};
  ASSERT_EQ(outs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(outs[i].ok()) << outs[i].error();
    EXPECT_EQ(outs[i]->text, want[i].first);
    EXPECT_EQ(outs[i]->prompt_tokens, want[i].second);
    EXPECT_EQ(outs[i]->completion_tokens, 3u);  // 12 characters
  }
  const auto moved = Counters::now().since(before);
  EXPECT_EQ(moved.batches, 1u);
  EXPECT_EQ(moved.rows, 3u);
  EXPECT_EQ(moved.singles, 0u);
}

TEST_F(MicrobatchFakeTest, AKeyChangeClosesTheWindowAndSinglesUseTheRouter) {
  // A (k1), B (k2), C (k1): no job waits for a batch of another key.
  const auto before = Counters::now();
  const auto outs = submit_together({job("a", 1, "k1"), job("b", 2, "k2"), job("c", 3, "k1")});
  const char* want[] = {"echo:a", "echo:b", "echo:c"};  // the generate operation, not batch_generate
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(outs[i].ok()) << outs[i].error();
    EXPECT_EQ(outs[i]->text, want[i]);
    EXPECT_EQ(outs[i]->prompt_tokens, i + 1);
  }
  const auto moved = Counters::now().since(before);
  EXPECT_EQ(moved.batches, 3u);
  EXPECT_EQ(moved.rows, 3u);
  EXPECT_EQ(moved.singles, 3u);
}

TEST_F(MicrobatchFakeTest, SixteenConcurrentCallersEachGetTheirOwnReply) {
  env_.set("VESMAR_LEGACY_NONSTREAM_MICROBATCH_MAX_SIZE", "4");
  std::vector<Submission> subs;
  for (std::uint32_t i = 0; i < 16; ++i) subs.push_back(job("marker-" + std::to_string(i), 100 + i));
  const auto before = Counters::now();
  const auto outs = submit_while_busy(std::move(subs));
  for (std::uint32_t i = 0; i < 16; ++i) {
    ASSERT_TRUE(outs[i].ok()) << outs[i].error();
    const std::string marker = "marker-" + std::to_string(i);
    const auto& text = outs[i]->text;
    EXPECT_EQ(text.substr(text.size() - marker.size() - 1), ":" + marker) << text;
    EXPECT_EQ(outs[i]->prompt_tokens, 100 + i);
  }
  const auto moved = Counters::now().since(before);
  EXPECT_EQ(moved.rows, 16u);
  EXPECT_EQ(moved.batches, 4u);
}

// Callers whose batch has just been answered send their next requests a few
// milliseconds apart, as HTTP clients do. The first of them meets an idle
// worker, yet waits for the others within the window: going alone would hold
// them all for a whole answer.
TEST_F(MicrobatchFakeTest, CallersWhoseBatchWasJustAnsweredSendAgainIntoOneBatch) {
  env_.set("VESMAR_LEGACY_NONSTREAM_MICROBATCH_MAX_SIZE", "4");
  constexpr int kCallers = 4;
  std::vector<std::optional<Outcome>> firsts(kCallers), seconds(kCallers);
  const auto caller = [&](int i) -> asio::awaitable<void> {
    co_await submit_into(job("first " + std::to_string(i), 1), &firsts[i]);
    asio::steady_timer pause(co_await asio::this_coro::executor, milliseconds(10 * i));
    co_await pause.async_wait(asio::use_awaitable);
    co_await submit_into(job("second " + std::to_string(i), 2), &seconds[i]);
  };
  const auto before = Counters::now();
  {
    // The first requests meet a busy worker and form one batch.
    BusyUntilWaited busy;
    asio::io_context io;
    for (int i = 0; i < kCallers; ++i) asio::co_spawn(io, caller(i), asio::detached);
    io.run();
  }
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(firsts[i] && firsts[i]->ok()) << i;
    ASSERT_TRUE(seconds[i] && seconds[i]->ok()) << i;
    const auto& text = (*seconds[i])->text;
    const std::string marker = ":second " + std::to_string(i);
    EXPECT_TRUE(text.starts_with("echo:") && text.ends_with(marker)) << text;
  }
  const auto moved = Counters::now().since(before);
  EXPECT_EQ(moved.rows, 2u * kCallers);
  EXPECT_EQ(moved.batches, 2u);
  EXPECT_EQ(moved.singles, 0u);
}

// A caller who leaves while its batch waits for the worker (here its model's
// load) is not sent to it: the batch line holds the rows of the callers who
// stay, and they get their answers.
TEST_F(MicrobatchFakeTest, ACallerWhoLeftWhileItsBatchWaitedIsNotSent) {
  test::WorkerHold hold;
  const auto log = dir_ / "requests.log";
  test::write_file(dir_ / "load_hold", "load");
  env_.set("VESMAR_LEGACY_NONSTREAM_MICROBATCH_MAX_SIZE", "3")
      .set("FAKE_HOLD_DIR", hold.dir())
      .set("FAKE_LOAD_HOLD_FILE", (dir_ / "load_hold").string())
      .set("FAKE_WORKER_REQUEST_LOG", log.string());
  shutdown_resident_worker();  // the batch starts the worker and waits for its load
  std::vector<std::optional<Outcome>> outs(3);
  auto leaving = job("beta", 2);
  leaving.wait = milliseconds(1500);
  {
    // The worker is busy while the jobs come in, so they meet in one batch.
    BusyUntilWaited busy;
    asio::io_context io;
    asio::co_spawn(io, submit_into(job("alpha", 1), &outs[0]), asio::detached);
    // The load goes on once this caller has left.
    const auto leave_then_load = [&]() -> asio::awaitable<void> {
      co_await submit_into(std::move(leaving), &outs[1]);
      hold.release("load");
    };
    asio::co_spawn(io, leave_then_load(), asio::detached);
    asio::co_spawn(io, submit_into(job("gamma", 3), &outs[2]), asio::detached);
    io.run();
  }
  ASSERT_TRUE(outs[1].has_value());
  ASSERT_FALSE(outs[1]->ok());
  EXPECT_EQ(outs[1]->error(), "legacy microbatch result timeout");
  const std::pair<std::size_t, const char*> staying[] = {{0, "echo:0:alpha"}, {2, "echo:2:gamma"}};
  for (const auto& [i, text] : staying) {
    ASSERT_TRUE(outs[i].has_value() && outs[i]->ok()) << (outs[i] ? outs[i]->error() : "no outcome");
    EXPECT_EQ((*outs[i])->text, text);
  }
  std::vector<std::string> sent;
  std::istringstream lines(test::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const auto request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_object() && request.value("op", "") == "batch_generate")
      for (const auto& item : request["items"]) sent.push_back(item["id"].get<std::string>());
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"0", "2"}));
}

// A client that sends three requests together after a quiet spell: they reach
// an idle worker a little apart, and still form one batch within the window.
TEST_F(MicrobatchFakeTest, ABurstMeetingAnIdleWorkerFormsOneBatch) {
  env_.set("VESMAR_LEGACY_NONSTREAM_MICROBATCH_MAX_SIZE", "4");
  ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
  for (const int gap_ms : {0, 2}) {
    SCOPED_TRACE("gap " + std::to_string(gap_ms) + " ms");
    std::this_thread::sleep_for(milliseconds(1200));  // nothing answered for a while
    ASSERT_FALSE(resident_slot_busy());
    constexpr int kRequests = 3;
    std::vector<std::optional<Outcome>> outs(kRequests);
    const auto sender = [&](int i) -> asio::awaitable<void> {
      asio::steady_timer gap(co_await asio::this_coro::executor, milliseconds(gap_ms * i));
      co_await gap.async_wait(asio::use_awaitable);
      co_await submit_into(job("burst " + std::to_string(i), 10 + i), &outs[i]);
    };
    const auto before = Counters::now();
    asio::io_context io;
    for (int i = 0; i < kRequests; ++i) asio::co_spawn(io, sender(i), asio::detached);
    io.run();
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_TRUE(outs[i] && outs[i]->ok()) << i;
      // batch_generate rows carry their position; a lone job's reply does not
      EXPECT_EQ((*outs[i])->text, "echo:" + std::to_string(i) + ":burst " + std::to_string(i));
      EXPECT_EQ((*outs[i])->prompt_tokens, 10u + i);
    }
    const auto moved = Counters::now().since(before);
    EXPECT_EQ(moved.batches, 1u);
    EXPECT_EQ(moved.rows, 3u);
    EXPECT_EQ(moved.singles, 0u);
  }
}

TEST_F(MicrobatchFakeTest, BatchFailuresReachEveryJobAndTheDispatcherGoesOn) {
  env_.set("VESMAR_LEGACY_NONSTREAM_MICROBATCH_MAX_SIZE", "3");
  const auto bad_model = (dir_ / "fail_load").string();
  struct Case {
    const char* first_content;
    std::string model_path;
    std::string want;
  };
  const Case kCases[] = {
      {"batch_short", model(), "worker_batch|results length 2 != items 3"},
      {"batch_shift", model(), "worker_batch|result id mismatch: expected 0 got 1"},
      {"batch_exit", model(), "worker_desync|unexpected EOF on blocking response"},
      {"batch_bare_error", model(), "ipc_error|unknown"},
      // A failed row fails the whole batch even when it carries a text.
      {"batch_row_error", model(), "worker_batch|row failed on purpose"},
      {"batch_row_bare", model(), "worker_batch|unknown"},
      // The row id is checked before its outcome.
      {"batch_row_error batch_shift", model(), "worker_batch|result id mismatch: expected 0 got 1"},
      {"hello", "", "worker: missing model path"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.first_content);
    std::vector<Submission> subs;
    for (const char* content : {c.first_content, "two", "three"}) {
      auto s = job(content, 5);
      s.request.model_path = c.model_path;
      subs.push_back(std::move(s));
    }
    for (const auto& out : submit_while_busy(std::move(subs))) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), c.want);
    }
  }
  // A worker that refuses the model: every job gets the start error unchanged.
  const auto load_error = ensure_resident_worker(bad_model, norvix::test::test_slot_wait());
  ASSERT_FALSE(load_error.ok());
  std::vector<Submission> subs;
  for (const char* content : {"one", "two", "three"}) {
    auto s = job(content, 5);
    s.request.model_path = bad_model;
    subs.push_back(std::move(s));
  }
  for (const auto& out : submit_while_busy(std::move(subs))) {
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), load_error.error());
  }
  // After all that, a healthy batch goes through.
  const auto outs = submit_while_busy({job("x", 1), job("y", 2), job("z", 3)});
  for (const auto& out : outs) EXPECT_TRUE(out.ok()) << out.error();
}

// A batch whose worker shows progress (a long generation) outlasts the read
// time-out (here 1 s): every job gets its row. Past its callers' wall clock
// the exchange ends, so a job after it is served at once instead of waiting
// for the slot until the long answer is done.
TEST_F(MicrobatchFakeTest, ABatchShowingProgressOutlastsTheReadTimeOutButNotItsCallers) {
  env_.set("VESMAR_LEGACY_NONSTREAM_MICROBATCH_MAX_SIZE", "3").set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "1000");
  const auto outs = submit_while_busy({job("work 3", 1), job("b", 2), job("c", 3)});
  const char* want[] = {"echo:0:work 3", "echo:1:b", "echo:2:c"};
  ASSERT_EQ(outs.size(), std::size(want));
  for (std::size_t i = 0; i < outs.size(); ++i) {
    ASSERT_TRUE(outs[i].ok()) << outs[i].error();
    EXPECT_EQ(outs[i]->text, want[i]);
  }

  // Past their wall clock the callers leave, and the batch ends inside the
  // worker, which stays loaded for the next job.
  const auto pid = resident_worker_pid();
  ASSERT_TRUE(pid.has_value());
  std::vector<Submission> late;
  for (const char* content : {"work 60", "b", "c"}) {
    auto s = job(content, 1);
    s.wait = milliseconds(2000);
    late.push_back(std::move(s));
  }
  for (const auto& out : submit_while_busy(std::move(late))) {
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "legacy microbatch result timeout");
  }
  const auto next = submit_together({job("after", 4)});
  ASSERT_TRUE(next[0].ok()) << next[0].error();
  EXPECT_EQ(next[0]->text, "echo:after");
  EXPECT_EQ(resident_worker_pid(), pid) << "the worker was replaced";
}

// A shared admission handle that records when it is let go.
std::shared_ptr<void> flagged_hold(const std::shared_ptr<std::atomic<bool>>& released) {
  return std::shared_ptr<void>(new int(0), [released](void* p) {
    delete static_cast<int*>(p);
    released->store(true);
  });
}

// A caller who leaves a running batch gives its admission back at once,
// while the batch goes on for the caller who stays, who keeps its own until
// its answer goes out: it holds nothing once the answer has arrived.
TEST_F(MicrobatchFakeTest, ACallerWhoLeftARunningBatchGivesItsAdmissionBackAtOnce) {
  test::WorkerHold hold;
  env_.set("VESMAR_LEGACY_NONSTREAM_MICROBATCH_MAX_SIZE", "2").set("FAKE_HOLD_DIR", hold.dir());
  ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
  const auto stayer_back = std::make_shared<std::atomic<bool>>(false);
  const auto leaver_back = std::make_shared<std::atomic<bool>>(false);
  auto staying = job("hold h", 1);
  staying.request.held = flagged_hold(stayer_back);
  auto leaving = job("b", 2);
  leaving.request.held = flagged_hold(leaver_back);
  leaving.wait = milliseconds(1000);
  std::vector<std::optional<Outcome>> outs(2);
  bool leaver_back_at_once = false, stayer_held_then = false, stayer_back_when_answered = false;
  {
    BusyUntilWaited busy;
    asio::io_context io;
    const auto stay = [&]() -> asio::awaitable<void> {
      co_await submit_into(std::move(staying), &outs[0]);
      stayer_back_when_answered = stayer_back->load();
    };
    asio::co_spawn(io, stay(), asio::detached);
    const auto leave_then_answer = [&]() -> asio::awaitable<void> {
      co_await submit_into(std::move(leaving), &outs[1]);
      leaver_back_at_once = leaver_back->load();
      stayer_held_then = !stayer_back->load();
      hold.release("h");
    };
    asio::co_spawn(io, leave_then_answer(), asio::detached);
    io.run();
  }
  ASSERT_TRUE(outs[1].has_value());
  ASSERT_FALSE(outs[1]->ok());
  EXPECT_EQ(outs[1]->error(), "legacy microbatch result timeout");
  EXPECT_TRUE(leaver_back_at_once) << "the caller who left still held its admission";
  EXPECT_TRUE(stayer_held_then) << "the caller who stayed lost its admission";
  ASSERT_TRUE(outs[0].has_value() && outs[0]->ok()) << (outs[0] ? outs[0]->error() : "no outcome");
  EXPECT_EQ((*outs[0])->text, "echo:0:hold h");
  EXPECT_TRUE(stayer_back_when_answered) << "the caller who stayed still held its admission once answered";
}

// Eight chats sent together, seven of whose callers leave while the first
// batch, all of them leavers, runs long: that batch ends inside the worker,
// which stays loaded, and the caller who stayed is answered by the same
// worker soon after the others left, not a cancel's bound later. (On a
// loaded machine the batches may form otherwise; the stayer's row is short
// wherever it lands.)
TEST_F(MicrobatchFakeTest, EightChatsOfWhichSevenLeaveLeaveTheStayerItsWorker) {
  env_.set("VESMAR_LEGACY_NONSTREAM_MICROBATCH_MAX_SIZE", "4");
  ASSERT_TRUE(ensure_resident_worker(model(), norvix::test::test_slot_wait()).ok());
  const auto pid = resident_worker_pid();
  constexpr auto kLeaveAfter = milliseconds(1500);
  std::vector<Submission> subs;
  for (int i = 0; i < 7; ++i) {
    auto s = job("work 60", 1);
    s.wait = kLeaveAfter;
    subs.push_back(std::move(s));
  }
  subs.push_back(job("stay", 1));
  const auto start = std::chrono::steady_clock::now();
  const auto outs = submit_while_busy(std::move(subs));
  const auto took = std::chrono::steady_clock::now() - start;
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(outs[i].ok()) << i;
  ASSERT_TRUE(outs[7].ok()) << outs[7].error();
  EXPECT_TRUE(outs[7]->text.ends_with(":stay")) << outs[7]->text;
  EXPECT_LT(took, kLeaveAfter + kCancelAnswerBound) << "the stayer waited for the leavers' batch";
  EXPECT_EQ(resident_worker_pid(), pid) << "the worker was replaced";
}

TEST_F(MicrobatchFakeTest, ACallerThatGaveUpDoesNotHoldUpTheNext) {
  auto slow = job("late 1", 1);
  slow.wait = milliseconds(50);
  auto next = job("after", 2, "other");
  const auto outs = submit_together({std::move(slow), std::move(next)});
  ASSERT_FALSE(outs[0].ok());
  EXPECT_EQ(outs[0].error(), "legacy microbatch result timeout");
  ASSERT_TRUE(outs[1].ok()) << outs[1].error();
  EXPECT_EQ(outs[1]->text, "echo:after");
}

TEST(MicrobatchLiveTest, ThreeJobsOnTheTinyModelFormOneBatch) {
  const auto model = test::tiny_model_dir().string();
  test::ScopedEnv env;
  env.set("VESMAR_PYTHON", test::test_python())
      .set("VESMAR_MLX_SCRIPT", (test::worker_resources_dir() / "mlx_ipc_chat.py").string())
      .set("VESMAR_MLX_WORKER_SCRIPT", std::nullopt)
      .set("VESMAR_MLX_RESIDENT", std::nullopt)
      .set("HF_HUB_OFFLINE", "1")
      .set("VESMAR_HF_ENDPOINT", "http://127.0.0.1:9")
      .set("VESMAR_LEGACY_NONSTREAM_MICROBATCH_MAX_SIZE", "3")
      .set("VESMAR_LEGACY_NONSTREAM_MICROBATCH_WAIT_MS", "100");
  set_resident_worker_switch(true);
  // The worker loads the model before the jobs arrive, so they meet in one window.
  ASSERT_TRUE(ensure_resident_worker(model, norvix::test::test_slot_wait()).ok());
  std::vector<Submission> subs;
  for (std::uint32_t n : {2u, 7u, 3u}) {
    auto r = chat_request(model, "say the words");
    r.max_tokens = n;
    subs.push_back({std::move(r), 10 * n});
  }
  const auto before = Counters::now();
  const auto outs = submit_while_busy(std::move(subs));
  const std::pair<const char*, std::uint32_t> want[] = {{"w0 w1", 2}, {"w0 w1 w2 w3 w4 w5 w6", 7}, {"w0 w1 w2", 3}};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(outs[i].ok()) << outs[i].error();
    EXPECT_EQ(outs[i]->text, want[i].first);
    // The worker's own counts replace the submitted estimates: the templated
    // prompt is five words, and each answer ran to its limit.
    EXPECT_EQ(outs[i]->prompt_tokens, 5u);
    EXPECT_EQ(outs[i]->completion_tokens, want[i].second);
    EXPECT_EQ(outs[i]->finish_reason, "length");
  }
  const auto moved = Counters::now().since(before);
  EXPECT_EQ(moved.batches, 1u);
  EXPECT_EQ(moved.rows, 3u);
  shutdown_resident_worker();
}

}  // namespace
}  // namespace norvix
