// Requests for two loaded models share the one resident worker in turns:
// each is served in its turn by its own model's worker (started there when
// the other model's is in the slot), never answered with the other model's
// worker state and never by a per-request child, whatever happens meanwhile
// (an unload of one of them, a change of the worker's settings). Every end of
// a worker goes through its owner, and a start waits for the exits under
// way. Through the fault-injecting fake workers; the order is made by held
// requests, not timed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/app_log_capture.h"
#include "commands/inference_prefs.h"
#include "engine/batched_stream_end.h"
#include "engine/desktop_resident_host.h"
#include "engine/live_verifier.h"
#include "engine/model_commands.h"
#include "engine/model_library_fixture.h"
#include "engine/preheat_commands.h"
#include "inference/chat_router.h"
#include "inference/recovery.h"
#include "inference/resident_generation.h"
#include "inference/resident_stream_batch.h"
#include "inference/resident_worker.h"
#include "server/program_stop.h"
#include "storage/app_store.h"
#include "support/mlx_fixture.h"
#include "support/run_program.h"
#include "support/worker_hold.h"

namespace norvix {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& ready, Clock::duration bound = seconds(30)) {
  const auto limit = Clock::now() + bound;
  while (!ready() && Clock::now() < limit) std::this_thread::sleep_for(milliseconds(5));
  return ready();
}

// How many fake resident workers this process started are running now.
std::size_t live_workers() { return test::live_children_running("fake_mlx_worker.py").size(); }

// The most resident workers seen alive at once while it runs.
class WorkerCount {
 public:
  WorkerCount()
      : thread_([this] {
          while (!stop_.load()) {
            max_ = std::max(max_.load(), live_workers());
            std::this_thread::sleep_for(milliseconds(2));
          }
        }) {}
  ~WorkerCount() { stop(); }
  std::size_t stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return max_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> max_{0};
  std::thread thread_;
};

// The roads a request takes to the resident worker.
enum class Road { Chat, DesktopStream, SharedStream, DeltaStream, MicroBatch, Preheat };

struct RoadRow {
  const char* name;
  Road road;
};
constexpr RoadRow kRoads[] = {
    {"a non-streamed chat or completion", Road::Chat},
    {"a desktop stream", Road::DesktopStream},
    {"an HTTP stream on the shared stream batch", Road::SharedStream},
    {"an HTTP stream of its own (a delta stream)", Road::DeltaStream},
    {"a micro-batch", Road::MicroBatch},
    {"a preheat", Road::Preheat},
};

class SlotTurnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.ctx.verifier = make_live_verifier();
    test::use_fake_workers(f_.env, "", (f_.dir.path() / "no_load_hold").string());
    new_hold();
    f_.env.set("FAKE_PING_FAULT_FILE", ping_fault_file_.string()).set("FAKE_EXIT_DELAY_SECS", std::nullopt);
    fresh_engines();
  }
  void TearDown() override { reset_worker(); }

  // A fresh set of hold markers (a released tag stays released).
  test::WorkerHold& new_hold() {
    hold_.emplace();
    f_.env.set("FAKE_HOLD_DIR", hold_->dir());
    return *hold_;
  }
  void fresh_engines() {
    f_.ctx.engines = std::make_shared<ModelEngineManager>(std::make_shared<test::DesktopResidentHost>(), f_.memory);
    ASSERT_TRUE(f_.ctx.engines->register_engine("org/a", path_a_, true, false).ok());
    ASSERT_TRUE(f_.ctx.engines->register_engine("org/b", path_b_, true, false).ok());
  }
  static void reset_worker() {
    shutdown_resident_worker();
    ASSERT_TRUE(resident_owner_idle(seconds(30)));
    ASSERT_TRUE(resident_exits_done(seconds(30)));
  }

  static IpcChatInput input(const std::string& path, const std::string& content) {
    IpcChatInput in;
    in.messages.push_back({"user", content, std::nullopt});
    in.model_path = path;
    in.max_tokens = 16;
    in.deadline = Clock::now() + seconds(60);
    in.cancelled = std::make_shared<std::atomic<bool>>(false);
    return in;
  }

  // The answer of one request on `road`: its text, or its error text. A
  // request that `departed` has its caller gone before it reaches the slot.
  std::string run(Road road, const std::string& id, const std::string& path, const std::string& content,
                  bool departed = false) {
    auto in = input(path, content);
    in.cancelled->store(departed);
    const auto accepted = accept_program_work();
    in.work = accepted.ticket();
    if (departed && road == Road::SharedStream) return departed_batched_stream(in);
    switch (road) {
      case Road::Chat: {
        auto r = generate_chat(in);
        return r.ok() ? *r : r.error();
      }
      case Road::DesktopStream: {
        auto r = generate_chat_stream(in, [](const ChatStreamEvent&) { return true; });
        return r.ok() ? *r : r.error();
      }
      case Road::SharedStream:
        return test::batched_stream_end(in);
      case Road::DeltaStream: {
        std::string text;
        std::optional<std::string> error;
        resident_delta_stream(in, [&](const DeltaItem& item) {
          if (item.is_error) error = item.text;
          if (!item.is_error) text += item.text;
          return true;
        });
        return error.value_or(text);
      }
      case Road::MicroBatch: {
        // As the micro-batch sends its batch: the worker ensured under the
        // batch's claim on the files, then the batch exchange.
        ResidentBatchRequest request;
        request.items.push_back({"0", in.messages, 16, std::nullopt, std::nullopt, nullptr});
        request.model_path = path;
        request.deadline = in.deadline;
        request.cancelled = in.cancelled;
        request.work = in.work;
        SlotWait wait{request.deadline, request.cancelled};
        wait.want = std::make_shared<const ResidentWant>(canonical_model_path(path));
        if (auto ensured = ensure_resident_worker(path, wait); !ensured.ok()) return ensured.error();
        auto reply = resident_batch_generate(request);
        if (!reply.ok()) return wait.want->unloaded() ? std::string(kModelNoLongerLoaded) : reply.error();
        return reply->results.at(0).text;
      }
      case Road::Preheat: {
        auto r = preheat_model(preheat_, f_.ctx, *store_, {{"modelId", id}});
        return r.ok() ? r->dump() : r.error().to_string();
      }
    }
    return {};
  }

  // A stream of the shared stream batch whose consumer leaves before its
  // session, held on the blocking pool meanwhile, starts; "" once the session
  // has ended.
  static std::string departed_batched_stream(const IpcChatInput& in) {
    boost::asio::io_context io;
    boost::asio::thread_pool blocking(1);
    std::promise<void> gate;
    boost::asio::post(blocking, [opened = gate.get_future()] { opened.wait(); });
    (void)open_batched_stream(in, io.get_executor(), blocking.get_executor());
    gate.set_value();
    blocking.join();
    io.run_for(seconds(30));
    return {};
  }

  test::ModelLibraryFixture f_;
  std::optional<test::WorkerHold> hold_;
  fs::path ping_fault_file_ = f_.dir.path() / "ping_fault";
  std::string path_a_ = f_.mlx_folder("a");
  std::string path_b_ = f_.mlx_folder("b");
  std::shared_ptr<AppStore> store_ = *open_app_store(f_.dir.path() / "data");
  PreheatState preheat_{f_.dir.path() / "data" / kModelUsageRecordsFile};
};

enum class Meanwhile { Nothing, UnloadA, Settings };

// A's worker is busy with a held chat while a request for B, then one for A,
// wait for the slot on the same road; meanwhile nothing happens, A is
// unloaded, or the worker's settings change. Each answer for a loaded model
// equals its lone control (A's, once unloaded, says so), no per-request child
// answers, at most one resident worker is alive at any moment (exits take a
// second here, so an overlap would show), and a settings change leaves no
// thread waiting for the slot.
TEST_F(SlotTurnsTest, RequestsForTwoLoadedModelsAreEachServedByTheirOwnWorkerInTurn) {
  const struct {
    const char* name;
    Meanwhile meanwhile;
  } conditions[] = {{"both stay loaded", Meanwhile::Nothing},
                    {"A is unloaded meanwhile", Meanwhile::UnloadA},
                    {"the worker's settings change meanwhile", Meanwhile::Settings}};
  for (const auto& road : kRoads) {
    // The lone controls: each request alone, the worker starting for it.
    reset_worker();
    fresh_engines();
    const auto control_a = run(road.road, "org/a", path_a_, "route a");
    reset_worker();
    const auto control_b = run(road.road, "org/b", path_b_, "route b");
    if (road.road != Road::Preheat) {
      ASSERT_EQ(control_a, road.road == Road::MicroBatch ? "echo:0:route a" : "resident:route a");
    }
    for (const auto& c : conditions) {
      SCOPED_TRACE(std::string(road.name) + ", " + c.name);
      reset_worker();
      fresh_engines();
      auto& hold = new_hold();
      f_.env.set("FAKE_EXIT_DELAY_SECS", c.meanwhile == Meanwhile::Nothing ? std::nullopt
                                                                            : std::optional<std::string>("1"));
      test::AppLogCapture log;
      ASSERT_TRUE(ensure_resident_worker(path_a_, test::test_slot_wait()).ok());
      auto holder = std::async(std::launch::async, [&] { return run(Road::Chat, "org/a", path_a_, "hold busy"); });
      ASSERT_NE(hold.wait_held("busy"), 0);

      WorkerCount count;
      auto b = std::async(std::launch::async, [&] { return run(road.road, "org/b", path_b_, "route b"); });
      ASSERT_TRUE(eventually([] { return resident_slot_waiters() >= 1; }));
      auto a = std::async(std::launch::async, [&] { return run(road.road, "org/a", path_a_, "route a"); });
      ASSERT_TRUE(eventually([] { return resident_slot_waiters() >= 2; }));
      switch (c.meanwhile) {
        case Meanwhile::Nothing:
          break;
        case Meanwhile::UnloadA:
          unload_model(f_.ctx, "org/a");
          break;
        case Meanwhile::Settings:
          commands::start_resident_worker_shutdown();
          ASSERT_TRUE(resident_owner_idle(seconds(30)));
          // Nothing waits for the slot on the change's behalf.
          EXPECT_FALSE(eventually([] { return resident_slot_waiters() > 2; }, seconds(1)))
              << "a thread waits for the slot to apply the settings change";
          break;
      }
      hold.release("busy");
      ASSERT_EQ(b.wait_for(seconds(60)), std::future_status::ready);
      ASSERT_EQ(a.wait_for(seconds(60)), std::future_status::ready);
      EXPECT_EQ(b.get(), control_b);
      const auto answer_a = a.get();
      if (c.meanwhile == Meanwhile::UnloadA) {
        if (road.road == Road::Preheat) {
          EXPECT_EQ(answer_a, AppError::cancelled("模型在预热完成前已被卸载，未预热。").to_string());
        } else {
          EXPECT_EQ(answer_a, kModelNoLongerLoaded);
        }
      } else {
        EXPECT_EQ(answer_a, control_a);
      }
      (void)holder.get();
      ASSERT_TRUE(resident_owner_idle(seconds(30)));
      ASSERT_TRUE(resident_exits_done(seconds(30)));
      EXPECT_LE(count.stop(), 1u) << "two resident workers were alive at once";
      for (const auto& line : log.take()) {
        const std::string message = line["fields"].value("message", "");
        EXPECT_EQ(message.find("fallback"), std::string::npos) << message;
        EXPECT_EQ(message.find("falling back"), std::string::npos) << message;
        EXPECT_EQ(message.find("mismatch"), std::string::npos) << message;
      }
    }
  }
}

// A request whose model is unloaded while it is on its way to the worker
// answers that the model is not loaded, or its answer when the worker served
// it first, and never counts as a failure of the worker: the error streak
// stays 0 (one real error after it must not cost a healthy worker). The
// request has passed the worker's check (its ping, held) before the unload.
TEST_F(SlotTurnsTest, AnUnloadIsNeverCountedAsAWorkerFailure) {
  for (const auto& road : kRoads) {
    if (road.road == Road::Preheat) continue;  // a desktop action with answers of its own
    SCOPED_TRACE(road.name);
    reset_worker();
    fresh_engines();
    const auto control = run(road.road, "org/a", path_a_, "route a");
    ASSERT_EQ(control, road.road == Road::MicroBatch ? "echo:0:route a" : "resident:route a");
    reset_worker();
    auto& hold = new_hold();
    ASSERT_TRUE(ensure_resident_worker(path_a_, test::test_slot_wait()).ok());
    reset_worker_error_streak();
    // A's request holds the slot while the worker's ping is held.
    test::write_file(ping_fault_file_, "hold");
    auto a = std::async(std::launch::async, [&] { return run(road.road, "org/a", path_a_, "route a"); });
    ASSERT_NE(hold.wait_held("ping"), 0);
    fs::remove(ping_fault_file_);
    // A batch for A waits behind it and then holds the worker.
    ResidentBatchRequest busy;
    busy.items.push_back({"0", {{"user", "hold busy", std::nullopt}}, 16, std::nullopt, std::nullopt, nullptr});
    busy.model_path = path_a_;
    busy.deadline = Clock::now() + seconds(60);
    busy.work = accept_program_work().ticket();
    auto holder = std::async(std::launch::async, [&] { return resident_batch_generate(busy); });
    ASSERT_TRUE(eventually([] { return resident_slot_waiters() >= 1; }));
    hold.release("ping");
    ASSERT_NE(hold.wait_held("busy"), 0);
    unload_model(f_.ctx, "org/a");
    hold.release("busy");
    (void)holder.get();
    ASSERT_EQ(a.wait_for(seconds(60)), std::future_status::ready);
    const auto answer = a.get();
    EXPECT_TRUE(answer == control || answer == kModelNoLongerLoaded) << answer;
    EXPECT_EQ(resident_worker_error_streak(), 0u);
  }
}

// A's request is in its turn with A's worker, whose ping is held, when A is
// unloaded: though the ping then answers, on every road the request answers
// that the model is no longer loaded (its worker serves nothing more) and the
// worker goes.
TEST_F(SlotTurnsTest, AnUnloadDuringTheRequestsPingEndsTheRequest) {
  for (const auto& road : kRoads) {
    SCOPED_TRACE(road.name);
    reset_worker();
    fresh_engines();
    auto& hold = new_hold();
    ASSERT_TRUE(ensure_resident_worker(path_a_, test::test_slot_wait()).ok());
    const int pid = *resident_worker_pid();
    test::write_file(ping_fault_file_, "hold");
    auto a = std::async(std::launch::async, [&] { return run(road.road, "org/a", path_a_, "route a"); });
    ASSERT_NE(hold.wait_held("ping"), 0);
    fs::remove(ping_fault_file_);
    unload_model(f_.ctx, "org/a");
    hold.release("ping");
    ASSERT_EQ(a.wait_for(seconds(60)), std::future_status::ready);
    EXPECT_EQ(a.get(), road.road == Road::Preheat ? AppError::cancelled("模型在预热完成前已被卸载，未预热。").to_string()
                                                  : std::string(kModelNoLongerLoaded));
    ASSERT_TRUE(resident_owner_idle(seconds(30)));
    EXPECT_TRUE(test::WorkerHold::wait_gone(pid)) << "the unloaded model's worker stayed";
  }
}

// A preheat's warm-up runs on the worker the preheat started, whatever the
// load profile a chat for the model would ask for (here VESMAR_MLX_RESIDENT_LOAD_PROFILE
// says "auto", the preheat "text"): one worker is started and loaded, once.
TEST_F(SlotTurnsTest, APreheatsWarmUpRunsOnTheWorkerItStarted) {
  reset_worker();
  const auto requests = f_.dir.path() / "requests.log";
  f_.env.set("VESMAR_MLX_RESIDENT_LOAD_PROFILE", "auto").set("FAKE_WORKER_REQUEST_LOG", requests.string());
  const auto answer = run(Road::Preheat, "org/a", path_a_, "");
  f_.env.set("FAKE_WORKER_REQUEST_LOG", std::nullopt).set("VESMAR_MLX_RESIDENT_LOAD_PROFILE", std::nullopt);
  EXPECT_NE(answer.find("warmup_tokens"), std::string::npos) << answer;
  std::vector<std::string> loads;
  std::size_t starts = 0;
  std::ifstream in(requests);
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.contains("started")) ++starts;
    if (j.value("op", "") == "load") loads.push_back(j.value("load_profile", ""));
  }
  EXPECT_EQ(starts, 1u) << "the warm-up started a worker of its own";
  EXPECT_EQ(loads, std::vector<std::string>{"text"});
}

// A request whose caller left before its turn came is granted the turn only
// to give it back: on every road the worker of the other model in the slot
// stays, untouched, and no worker is started for nobody.
TEST_F(SlotTurnsTest, ARequestWhoseCallerLeftBeforeItsTurnChangesNoWorker) {
  for (const auto& road : kRoads) {
    if (road.road == Road::Preheat) continue;  // a desktop action: no caller leaves it
    SCOPED_TRACE(road.name);
    reset_worker();
    fresh_engines();
    ASSERT_TRUE(ensure_resident_worker(path_a_, test::test_slot_wait()).ok());
    const int before = *resident_worker_pid();
    const auto answer = run(road.road, "org/b", path_b_, "route b", true);
    EXPECT_EQ(answer.find("resident:"), std::string::npos) << answer;
    ASSERT_TRUE(resident_owner_idle(seconds(30)));
    ASSERT_TRUE(resident_exits_done(seconds(30)));
    EXPECT_EQ(test::live_children_running("fake_mlx_worker.py"), std::vector<pid_t>{before})
        << "the departed request replaced the worker in the slot";
  }
}

// A request for B replaces A's worker, whose exit is slow, and B is unloaded
// while that exit is under way: on every road B's request ends at once, never
// behind A's exit, and no worker is started for B.
TEST_F(SlotTurnsTest, AnUnloadEndsAStartWaitingForTheWorkerItReplacesAtOnce) {
  for (const auto& road : kRoads) {
    SCOPED_TRACE(road.name);
    reset_worker();
    fresh_engines();
    const auto exits = f_.dir.path() / "exits.log";
    fs::remove(exits);
    f_.env.set("FAKE_EXIT_DELAY_SECS", "6").set("FAKE_WORKER_EXIT_FILE", exits.string());
    ASSERT_TRUE(ensure_resident_worker(path_a_, test::test_slot_wait()).ok());
    f_.env.set("FAKE_EXIT_DELAY_SECS", std::nullopt).set("FAKE_WORKER_EXIT_FILE", std::nullopt);
    auto b = std::async(std::launch::async, [&] { return run(road.road, "org/b", path_b_, "route b"); });
    // A's worker has read its shutdown line: B's start is under way.
    ASSERT_TRUE(eventually([&] { return fs::exists(exits) && fs::file_size(exits) > 0; }));
    unload_model(f_.ctx, "org/b");
    ASSERT_EQ(b.wait_for(seconds(3)), std::future_status::ready) << "B's request waited behind A's exit";
    EXPECT_EQ(b.get(), road.road == Road::Preheat ? AppError::cancelled("模型在预热完成前已被卸载，未预热。").to_string()
                                                  : std::string(kModelNoLongerLoaded));
    ASSERT_TRUE(resident_owner_idle(seconds(30)));
    ASSERT_TRUE(resident_exits_done(seconds(30)));
    EXPECT_TRUE(test::live_children_running("fake_mlx_worker.py").empty()) << "a worker was started for B";
  }
}

// A settings change is one more change of what is wanted: nothing waits for
// the slot for it, the worker that exists when it is applied goes once its
// holder lets go, and the worker started after it stays.
TEST_F(SlotTurnsTest, ASettingsChangeEndsTheWorkerThatExistsWhenItIsApplied) {
  reset_worker();
  ASSERT_TRUE(ensure_resident_worker(path_a_, test::test_slot_wait()).ok());
  const int before = *resident_worker_pid();
  auto holder = std::async(std::launch::async, [&] { return run(Road::Chat, "org/a", path_a_, "hold busy"); });
  ASSERT_NE(hold_->wait_held("busy"), 0);
  commands::start_resident_worker_shutdown();
  ASSERT_TRUE(resident_owner_idle(seconds(30)));
  EXPECT_FALSE(eventually([] { return resident_slot_waiters() > 0; }, seconds(1)))
      << "a thread waits for the slot to apply the settings change";
  hold_->release("busy");
  EXPECT_EQ(holder.get(), "echo:hold busy");  // the request it was serving ends first
  EXPECT_TRUE(test::WorkerHold::wait_gone(before));
  EXPECT_EQ(run(Road::Chat, "org/a", path_a_, "route a"), "resident:route a");
  const int after = *resident_worker_pid();
  EXPECT_NE(after, before);
  ASSERT_TRUE(resident_owner_idle(seconds(30)));
  EXPECT_EQ(run(Road::Chat, "org/a", path_a_, "route a"), "resident:route a");
  EXPECT_EQ(*resident_worker_pid(), after) << "a worker started after the change was shut down";
}

// An unload of B while A's worker is still exiting: B's start waits for that
// exit (its worker never lives beside A's, even one that would stay in its
// load), and the unload ends B's request at once, never queued behind A's
// exit.
TEST_F(SlotTurnsTest, AStartWaitsForTheExitsUnderWayAndAnUnloadEndsItAtOnce) {
  reset_worker();
  f_.env.set("FAKE_EXIT_DELAY_SECS", "4");
  ASSERT_TRUE(ensure_resident_worker(path_a_, test::test_slot_wait()).ok());
  WorkerCount count;
  unload_model(f_.ctx, "org/a");  // A's worker exits on the owner's thread, for 4 s
  ASSERT_EQ(resident_worker_pid(), std::nullopt);  // it has left the slot
  const auto load_hold = f_.dir.path() / "load_hold";
  f_.env.set("FAKE_LOAD_HOLD_FILE", load_hold.string());
  test::write_file(load_hold, "start");
  auto b = std::async(std::launch::async, [&] { return run(Road::Chat, "org/b", path_b_, "route b"); });
  ASSERT_TRUE(eventually([] { return resident_slot_busy(); }));
  // A start that did not wait would be in its load by now.
  EXPECT_FALSE(eventually([&] { return hold_->held("start"); }, milliseconds(1500)))
      << "B's worker started while A's was exiting";
  const auto unloaded = Clock::now();
  unload_model(f_.ctx, "org/b");
  ASSERT_EQ(b.wait_for(seconds(2)), std::future_status::ready) << "B's request waited behind A's exit";
  EXPECT_EQ(b.get(), kModelNoLongerLoaded);
  EXPECT_LT(Clock::now() - unloaded, seconds(2));
  std::filesystem::remove(load_hold);
  hold_->release("start");
  ASSERT_TRUE(resident_owner_idle(seconds(30)));
  ASSERT_TRUE(resident_exits_done(seconds(30)));
  // Loaded again, B starts once A's worker has gone.
  ASSERT_TRUE(f_.ctx.engines->register_engine("org/b", path_b_, true, false).ok());
  EXPECT_EQ(run(Road::Chat, "org/b", path_b_, "route b"), "resident:route b");
  EXPECT_LE(count.stop(), 1u) << "two resident workers were alive at once";
}

// A load whose test inference fails undoes its registration, and unloads
// nothing: the files are not marked unloaded, so a request naming them (as
// VESMAR_MODEL_PATH does) is served as before the load, and no worker stays
// for the failed load.
TEST_F(SlotTurnsTest, ALoadThatFailsItsCheckUnloadsNothing) {
  reset_worker();
  const std::string path = f_.mlx_folder("c");
  f_.env.set("VESMAR_VERIFY_INFERENCE_TIMEOUT_SEC", "1").set("FAKE_WORKER_CONTENT", "late 3");
  auto loaded = load_model(f_.ctx, "org/c", "en");
  ASSERT_FALSE(loaded.ok());
  f_.env.set("FAKE_WORKER_CONTENT", std::nullopt);
  EXPECT_FALSE(f_.ctx.engines->is_model_loaded("org/c"));
  EXPECT_FALSE(files_unwanted(canonical_model_path(path)));
  ASSERT_TRUE(resident_owner_idle(seconds(30)));
  ASSERT_TRUE(resident_exits_done(seconds(30)));
  EXPECT_EQ(resident_worker_pid(), std::nullopt) << "the failed load's worker stayed";
  EXPECT_EQ(run(Road::Chat, "", path, "route c"), "resident:route c");
  EXPECT_EQ(run(Road::SharedStream, "", path, "route c"), "resident:route c");
}

// The live check, and then, before the load hears its answer, `meanwhile`.
class CheckThen : public VerifyInference {
 public:
  CheckThen(std::shared_ptr<VerifyInference> live, std::function<void()> meanwhile)
      : live_(std::move(live)), meanwhile_(std::move(meanwhile)) {}
  Result<VerifyAnswer, VerifyFailure> generate(const VerifyRequest& request, Clock::time_point deadline) override {
    auto answer = live_->generate(request, deadline);
    meanwhile_();
    return answer;
  }

 private:
  std::shared_ptr<VerifyInference> live_;
  std::function<void()> meanwhile_;
};

// A load that fails its check while the slot is held (here by the watchdog's
// ping, held in the worker, taken between the check and its rollback) still
// leaves no worker for it: the worker goes once that holder lets go.
TEST_F(SlotTurnsTest, ALoadThatFailsItsCheckWhileTheSlotIsHeldLeavesNoWorker) {
  reset_worker();
  (void)f_.mlx_folder("c");
  f_.env.set("VESMAR_VERIFY_INFERENCE_TIMEOUT_SEC", "1").set("FAKE_WORKER_CONTENT", "late 3");
  std::future<WatchdogTick> tick;
  std::vector<pid_t> alive;
  f_.ctx.verifier = std::make_shared<CheckThen>(f_.ctx.verifier, [&] {
    // Read without taking the slot.
    alive = test::live_children_running("fake_mlx_worker.py");
    test::write_file(ping_fault_file_, "hold");
    tick = std::async(std::launch::async, [] { return inference_watchdog_tick(); });
    ASSERT_NE(hold_->wait_held("ping"), 0);
    fs::remove(ping_fault_file_);
  });
  ASSERT_FALSE(load_model(f_.ctx, "org/c", "en").ok());
  f_.env.set("FAKE_WORKER_CONTENT", std::nullopt);
  ASSERT_EQ(alive.size(), 1u) << "the failed check left no worker";
  ASSERT_TRUE(tick.valid());
  ASSERT_TRUE(resident_owner_idle(seconds(30)));
  hold_->release("ping");
  EXPECT_EQ(tick.get(), WatchdogTick::Alive);
  ASSERT_TRUE(resident_owner_idle(seconds(30)));
  ASSERT_TRUE(resident_exits_done(seconds(30)));
  EXPECT_EQ(resident_worker_pid(), std::nullopt) << "the failed load's worker stayed";
  EXPECT_TRUE(test::WorkerHold::wait_gone(alive.front()));
}

}  // namespace
}  // namespace norvix
