// Which resident worker lives when a change of the loaded models (an unload,
// "unload all") or of the worker's settings meets work under way for the
// worker: through the fault-injecting fake worker, each crossing held at its
// moment by the worker itself, so the order is made, not timed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/app_log_capture.h"
#include "engine/batched_stream_end.h"
#include "engine/desktop_resident_host.h"
#include "engine/live_verifier.h"
#include "engine/model_commands.h"
#include "engine/model_library_fixture.h"
#include "engine/preheat_commands.h"
#include "inference/chat_router.h"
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
using std::chrono::seconds;

// What a worker's exit takes in the cells that let a worker go: longer than
// any answer may wait, so an answer that waited for an exit shows.
constexpr const char* kSlowExitSecs = "3";
constexpr auto kAnswerBound = seconds(2);

enum class Change { Unload, UnloadAll, Settings };
enum class Crossing { LoadWarmUp, LoadTestInference, PreheatWaiting, ChatWaiting, ChatStart, Replace };

bool ready_within(std::future<void>& f, std::chrono::milliseconds bound) {
  return f.wait_for(bound) == std::future_status::ready;
}
template <class T>
bool ready_within(std::future<T>& f, std::chrono::milliseconds bound) {
  return f.wait_for(bound) == std::future_status::ready;
}

bool eventually(const std::function<bool()>& ready) {
  const auto limit = std::chrono::steady_clock::now() + seconds(30);
  while (!ready() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ready();
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fake resident workers this process started that are still running, by
// their parent process id, with the model each last loaded.
std::map<int, std::string> live_workers(const fs::path& loaded_dir) {
  std::map<int, std::string> out;
  for (const pid_t pid : test::live_children_running("fake_mlx_worker.py")) out[pid] = read_text(loaded_dir / std::to_string(pid));
  return out;
}

class WorkerOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.ctx.verifier = make_live_verifier();
    test::use_fake_workers(f_.env, "", hold_file_.string());
    f_.env.set("FAKE_PING_FAULT_FILE", ping_fault_file_.string()).set("FAKE_WORKER_REQUEST_LOG", request_log_.string());
  }
  void TearDown() override { shutdown_resident_worker(); }

  // A desktop chat on the model's files, as the chat command sends it.
  Result<std::string, std::string> chat(const std::string& path, const std::string& content) {
    IpcChatInput input;
    input.messages.push_back({"user", content, std::nullopt});
    input.model_path = path;
    input.max_tokens = 16;
    const auto accepted = accept_program_work();
    input.work = accepted.ticket();
    return generate_chat(input);
  }
  // A stream on the shared stream batch, read to its end: its error, or its text.
  std::string batched_stream_end(const std::string& path, const std::string& content) {
    IpcChatInput input;
    input.messages.push_back({"user", content, std::nullopt});
    input.model_path = path;
    input.max_tokens = 16;
    input.work = accept_program_work().ticket();
    return test::batched_stream_end(input);
  }
  bool generate_requested() { return read_text(request_log_).find("\"op\":\"generate\"") != std::string::npos; }

  test::ModelLibraryFixture f_;
  fs::path hold_file_ = f_.dir.path() / "load_hold";
  fs::path ping_fault_file_ = f_.dir.path() / "ping_fault";
  fs::path request_log_ = f_.dir.path() / "requests.log";
  std::shared_ptr<AppStore> store_ = *open_app_store(f_.dir.path() / "data");
  PreheatState preheat_{f_.dir.path() / "data" / kModelUsageRecordsFile};
};

// Each change meets each piece of work under way for the worker. At the end
// exactly the workers of loaded models are alive (the fake workers whose
// parent is this process), nothing answered for a model that was unloaded
// (no per-request child stood in), and no caller waited for a worker's exit:
// an exit takes 3 s here, and every answer comes within 2 s of the moment it
// could. An unload also stops what it meets at once: a start is killed, a
// wait for the worker ends, and nothing is logged as a broken worker.
TEST_F(WorkerOwnerTest, AChangeMeetingWorkUnderWayLeavesOnlyTheWorkersOfLoadedModels) {
  const std::string path_a = f_.mlx_folder("a");
  const std::string path_b = f_.mlx_folder("b");
  const struct {
    const char* name;
    Change change;
  } changes[] = {{"an unload of the model", Change::Unload},
                 {"unload all", Change::UnloadAll},
                 {"a change of the worker's settings", Change::Settings}};
  const struct {
    const char* name;
    Crossing crossing;
  } crossings[] = {
      {"a load's warm-up", Crossing::LoadWarmUp},
      {"a load's test inference", Crossing::LoadTestInference},
      {"a preheat waiting for the worker", Crossing::PreheatWaiting},
      {"a chat waiting for the worker", Crossing::ChatWaiting},
      {"a chat starting the worker", Crossing::ChatStart},
      {"a chat replacing a worker that failed its ping", Crossing::Replace},
  };
  for (const auto& c : changes) {
    for (const auto& x : crossings) {
      SCOPED_TRACE(std::string(x.name) + " meets " + c.name);
      const bool unloads = c.change != Change::Settings;
      test::WorkerHold hold;
      test::TempDir loaded_dir;
      f_.env.set("FAKE_HOLD_DIR", hold.dir())
          .set("FAKE_LOADED_DIR", loaded_dir.path().string())
          .set("FAKE_EXIT_DELAY_SECS", unloads ? std::optional<std::string>(kSlowExitSecs) : std::nullopt)
          .set("FAKE_WORKER_CONTENT", std::nullopt);
      fs::remove(hold_file_);
      fs::remove(ping_fault_file_);
      fs::remove(request_log_);
      f_.ctx.engines = std::make_shared<ModelEngineManager>(std::make_shared<test::DesktopResidentHost>(), f_.memory);
      auto& engines = *f_.ctx.engines;
      test::AppLogCapture log;

      // What runs: the work for model A that the change meets, and a chat on
      // model B holding the worker where the work waits for it.
      std::future<std::optional<AppError>> work;  // its failure, if any
      std::future<Result<std::string, std::string>> chat_a;
      std::future<Result<std::string, std::string>> chat_b;
      int b_pid = 0;
      const bool waits = x.crossing == Crossing::PreheatWaiting || x.crossing == Crossing::ChatWaiting;
      if (x.crossing != Crossing::LoadWarmUp && x.crossing != Crossing::LoadTestInference) {
        ASSERT_TRUE(engines.register_engine("org/a", path_a, true, false).ok());
      }
      if (waits) {
        ASSERT_TRUE(engines.register_engine("org/b", path_b, true, false).ok());
        ASSERT_TRUE(ensure_resident_worker(path_b, test::test_slot_wait()).ok());
        b_pid = *resident_worker_pid();
        chat_b = std::async(std::launch::async, [&] { return chat(path_b, "hold busy"); });
        ASSERT_NE(hold.wait_held("busy"), 0);
      }
      switch (x.crossing) {
        case Crossing::LoadWarmUp:
          test::write_file(hold_file_, "start");
          work = std::async(std::launch::async, [&]() -> std::optional<AppError> {
            auto r = load_model(f_.ctx, "org/a", "en");
            return r.ok() ? std::nullopt : std::optional<AppError>(r.error());
          });
          ASSERT_NE(hold.wait_held("start"), 0);
          break;
        case Crossing::LoadTestInference:
          f_.env.set("FAKE_WORKER_CONTENT", "work 2");
          work = std::async(std::launch::async, [&]() -> std::optional<AppError> {
            auto r = load_model(f_.ctx, "org/a", "en");
            return r.ok() ? std::nullopt : std::optional<AppError>(r.error());
          });
          ASSERT_TRUE(eventually([&] { return generate_requested(); })) << "the test inference never began";
          break;
        case Crossing::PreheatWaiting:
          work = std::async(std::launch::async, [&]() -> std::optional<AppError> {
            auto r = preheat_model(preheat_, f_.ctx, *store_, {{"modelId", "org/a"}});
            return r.ok() ? std::nullopt : std::optional<AppError>(r.error());
          });
          ASSERT_TRUE(eventually([] { return resident_slot_waiters() > 0; }));
          break;
        case Crossing::ChatWaiting:
          chat_a = std::async(std::launch::async, [&] { return chat(path_a, "route a"); });
          ASSERT_TRUE(eventually([] { return resident_slot_waiters() > 0; }));
          break;
        case Crossing::ChatStart:
          test::write_file(hold_file_, "start");
          chat_a = std::async(std::launch::async, [&] { return chat(path_a, "route a"); });
          ASSERT_NE(hold.wait_held("start"), 0);
          break;
        case Crossing::Replace:
          // A's worker is resident; its next ping is held, then answers "not ok".
          f_.env.set("FAKE_PING_NOT_OK", "1");
          ASSERT_TRUE(ensure_resident_worker(path_a, test::test_slot_wait()).ok());
          f_.env.set("FAKE_PING_NOT_OK", std::nullopt);
          test::write_file(ping_fault_file_, "hold");
          chat_a = std::async(std::launch::async, [&] { return chat(path_a, "route a"); });
          ASSERT_NE(hold.wait_held("ping"), 0);
          break;
      }

      std::future<void> changed;
      switch (c.change) {
        case Change::Unload:
          changed = std::async(std::launch::async, [&] { unload_model(f_.ctx, "org/a"); });
          break;
        case Change::UnloadAll:
          changed = std::async(std::launch::async, [&] { unload_model(f_.ctx, std::nullopt); });
          break;
        case Change::Settings:
          // What a settings change tells the worker's owner.
          changed = std::async(std::launch::async, [] { resident_settings_changed(); });
          break;
      }
      if (unloads) {
        EXPECT_TRUE(ready_within(changed, kAnswerBound)) << "the unload waited for the worker";
        // What the unload meets ends at once, its worker's start stopped.
        const bool ended = work.valid() ? ready_within(work, kAnswerBound) : ready_within(chat_a, kAnswerBound);
        EXPECT_TRUE(ended || x.crossing == Crossing::Replace) << "the work for the unloaded model went on";
      }
      // Every hold ends; what waited for B's chat goes on.
      fs::remove(hold_file_);
      fs::remove(ping_fault_file_);
      hold.release("start");
      hold.release("ping");
      if (x.crossing == Crossing::Replace && unloads) {
        EXPECT_TRUE(ready_within(chat_a, kAnswerBound)) << "the chat waited for the worker's exit";
      }
      if (waits) {
        hold.release("busy");
        EXPECT_TRUE(ready_within(chat_b, kAnswerBound)) << "B's chat waited for a worker's exit";
        const auto b = chat_b.get();
        EXPECT_TRUE(b.ok()) << b.error();
      }
      changed.get();

      const std::optional<AppError> failed = work.valid() ? work.get() : std::nullopt;
      const auto answered = chat_a.valid() ? std::optional(chat_a.get()) : std::nullopt;
      if (unloads) {
        // Nothing answered for the unloaded model, on any road.
        if (answered) {
          EXPECT_EQ(answered->ok() ? **answered : answered->error(), kModelNoLongerLoaded);
        }
        if (x.crossing == Crossing::LoadWarmUp || x.crossing == Crossing::LoadTestInference) {
          EXPECT_EQ(failed, AppError::cancelled("The model was unloaded before its load finished, so it is not loaded."));
        }
        if (x.crossing == Crossing::PreheatWaiting) {
          EXPECT_EQ(failed, AppError::cancelled("模型在预热完成前已被卸载，未预热。"));
        }
      } else if (x.crossing != Crossing::PreheatWaiting) {
        // The settings change costs nothing but a worker start. (A preheat
        // whose worker the change shut down between its load and its warm-up
        // generation fails; it starts nothing more either way.)
        EXPECT_EQ(failed, std::nullopt) << failed->to_string();
        if (answered) {
          EXPECT_TRUE(answered->ok()) << answered->error();
        }
      }

      // The workers alive at the end are those of loaded models.
      ASSERT_TRUE(resident_owner_idle(std::chrono::seconds(30)));
      std::vector<std::string> loaded_paths;
      for (const auto& id : get_loaded_model_ids(engines)) {
        loaded_paths.push_back(*engines.get_engine(id)->bound_model_path());
      }
      const auto alive = live_workers(loaded_dir.path());
      EXPECT_LE(alive.size(), 1u);
      for (const auto& [pid, model] : alive) {
        EXPECT_NE(std::find(loaded_paths.begin(), loaded_paths.end(), model), loaded_paths.end())
            << "worker " << pid << " of " << model << " stayed while its model is not loaded";
      }
      if (c.change == Change::Unload && waits) {
        // B's worker served B throughout: never replaced by A's.
        EXPECT_EQ(alive.count(b_pid), 1u) << "B's worker was replaced";
      }
      for (const auto& line : log.take()) {
        const std::string message = line["fields"].value("message", "");
        EXPECT_EQ(message.find("protocol desync"), std::string::npos) << message;
        EXPECT_EQ(message.find("falling back to mlx_ipc_chat"), std::string::npos) << message;
      }

      unload_model(f_.ctx, std::nullopt);
      shutdown_resident_worker();
      ASSERT_TRUE(resident_owner_idle(std::chrono::seconds(30)));
    }
  }
}

// A request that learned of the model before its unload but reaches the
// worker only after it (one that waited for admission) starts nothing and
// answers that the model is no longer loaded, until the model is loaded again.
TEST_F(WorkerOwnerTest, ARequestReachingTheWorkerAfterItsModelsUnloadStartsNothing) {
  const std::string path = f_.mlx_folder("a");
  test::WorkerHold hold;
  test::TempDir loaded_dir;
  f_.env.set("FAKE_HOLD_DIR", hold.dir()).set("FAKE_LOADED_DIR", loaded_dir.path().string());
  f_.ctx.engines = std::make_shared<ModelEngineManager>(std::make_shared<test::DesktopResidentHost>(), f_.memory);
  ASSERT_TRUE(f_.ctx.engines->register_engine("org/a", path, true, false).ok());
  unload_model(f_.ctx, "org/a");

  const auto late = chat(path, "route a");
  EXPECT_EQ(late.ok() ? *late : late.error(), kModelNoLongerLoaded);
  // The shared stream batch, the road of a batchable HTTP stream, refuses it too.
  EXPECT_EQ(batched_stream_end(path, "stream a"), kModelNoLongerLoaded);
  EXPECT_TRUE(live_workers(loaded_dir.path()).empty()) << "a worker started for the unloaded model";

  ASSERT_TRUE(f_.ctx.engines->register_engine("org/a", path, true, false).ok());
  const auto again = chat(path, "route a");
  EXPECT_EQ(again.ok() ? *again : again.error(), "resident:route a");
}

// A stream session still running when its model is unloaded (a stream on it
// waits for its next words) takes no new stream for the files: one that
// would join it answers that the model is no longer loaded, and the session
// ends with the stream it had, its worker then let go.
TEST_F(WorkerOwnerTest, ARunningStreamSessionTakesNoNewStreamForUnloadedFiles) {
  const std::string path = f_.mlx_folder("a");
  test::WorkerHold hold;
  test::TempDir loaded_dir;
  f_.env.set("FAKE_HOLD_DIR", hold.dir()).set("FAKE_LOADED_DIR", loaded_dir.path().string());
  f_.ctx.engines = std::make_shared<ModelEngineManager>(std::make_shared<test::DesktopResidentHost>(), f_.memory);
  ASSERT_TRUE(f_.ctx.engines->register_engine("org/a", path, true, false).ok());
  auto stream_input = [&](const std::string& content) {
    IpcChatInput input;
    input.messages.push_back({"user", content, std::nullopt});
    input.model_path = path;
    input.max_tokens = 16;
    input.work = accept_program_work().ticket();
    return input;
  };
  const auto running = stream_input("slowstream");
  const auto joining = stream_input("route a");
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(1);
  std::string first_words;
  std::string joined;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto first = open_batched_stream(running, io.get_executor(), blocking.get_executor());
        // Its first words show the session running on the worker; the rest never comes.
        while (first_words.empty()) {
          auto got = co_await first->next(std::chrono::steady_clock::now() + std::chrono::seconds(30));
          first_words += got.text;
          if (got.ended) co_return;
        }
        unload_model(f_.ctx, "org/a");
        auto second = open_batched_stream(joining, io.get_executor(), blocking.get_executor());
        joined = co_await test::read_to_end(*second);
        // The first stream is dropped here: its cancel ends the session.
      },
      boost::asio::detached);
  io.run_for(std::chrono::seconds(60));
  blocking.join();
  EXPECT_FALSE(first_words.empty()) << "the session never ran";
  EXPECT_EQ(joined, kModelNoLongerLoaded);
  ASSERT_TRUE(resident_owner_idle(std::chrono::seconds(30)));
  EXPECT_TRUE(eventually([&] { return live_workers(loaded_dir.path()).empty(); }))
      << "the unloaded model's worker stayed";
}

}  // namespace
}  // namespace norvix
