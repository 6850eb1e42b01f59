// An unload that meets a resident worker still loading the model, whoever
// started it (a desktop load's warm-up, a chat's first request, a preheat),
// and a load asked for again right after that unload: through the
// fault-injecting fake resident worker, held in its model load.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "engine/desktop_resident_host.h"
#include "engine/live_engine_host.h"
#include "engine/live_verifier.h"
#include "engine/model_commands.h"
#include "engine/model_library_fixture.h"
#include "engine/preheat_commands.h"
#include "inference/python_interpreter.h"
#include "inference/resident_worker.h"
#include "storage/app_store.h"
#include "support/mlx_fixture.h"
#include "support/worker_hold.h"

namespace norvix {
namespace {
namespace fs = std::filesystem;

class UnloadDuringStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.ctx.verifier = make_live_verifier();
    test::use_fake_workers(f_.env, "", hold_file_.string());
    f_.env.set("FAKE_PING_FAULT_FILE", ping_fault_file_.string());
  }
  void TearDown() override { shutdown_resident_worker(); }

  Result<nlohmann::json> preheat(const std::string& id) {
    return preheat_model(preheat_, f_.ctx, *store_, {{"modelId", id}});
  }

  test::ModelLibraryFixture f_;
  fs::path hold_file_ = f_.dir.path() / "load_hold";
  fs::path ping_fault_file_ = f_.dir.path() / "ping_fault";
  std::shared_ptr<AppStore> store_ = *open_app_store(f_.dir.path() / "data");
  PreheatState preheat_{f_.dir.path() / "data" / kModelUsageRecordsFile};
};

// Waits (30 s at most, so a broken build cannot hang the suite) until `ready`.
bool eventually(const std::function<bool()>& ready) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ready();
}

// The unload answers at once, and the worker started for the model goes as
// soon as its start ends, whoever started it: a worker is never left
// resident with a model that is not loaded. A load asked for after the unload
// runs on its own, never sharing the stopped load's answer, and ends with the
// model loaded in a worker of its own, whatever the stopped start does as it
// ends. A start that would replace a worker of the same files (one that
// failed its ping) is not made once the unload came while the old worker was
// still in the slot: the old one goes and no new one starts for the files.
TEST_F(UnloadDuringStartTest, TheWorkerBeingStartedGoesAndALoadAskedForAgainLoads) {
  enum class Start { Load, Chat, Preheat, Replace };
  const struct {
    const char* name;
    Start start;
  } starts[] = {
      {"the warm-up of a desktop load", Start::Load},
      {"the first chat of a loaded model", Start::Chat},
      {"a preheat", Start::Preheat},
      {"a chat replacing the model's worker, which failed its ping", Start::Replace},
  };
  const std::string path = f_.mlx_folder("a");
  for (const auto& s : starts) {
    for (const bool again : {false, true}) {
      SCOPED_TRACE(std::string(s.name) + (again ? ", loaded again after the unload" : ", unloaded"));
      test::WorkerHold hold;
      f_.env.set("FAKE_HOLD_DIR", hold.dir());
      test::write_file(hold_file_, "start");
      f_.ctx.engines = std::make_shared<ModelEngineManager>(std::make_shared<test::DesktopResidentHost>(), f_.memory);

      std::future<std::optional<AppError>> started;  // the starter's failure, if any
      const auto chat_start = [&]() -> std::optional<AppError> {
        // What a chat's route does before its request.
        auto r = ensure_resident_worker(path, SlotWait{std::chrono::steady_clock::now() + std::chrono::minutes(1),
                                                       std::make_shared<std::atomic<bool>>(false)});
        return r.ok() ? std::nullopt : std::optional<AppError>(AppError::inference(r.error()));
      };
      switch (s.start) {
        case Start::Load:
          started = std::async(std::launch::async, [&]() -> std::optional<AppError> {
            auto r = load_model(f_.ctx, "org/a", "en");
            return r.ok() ? std::nullopt : std::optional<AppError>(r.error());
          });
          break;
        case Start::Chat:
          ASSERT_TRUE(f_.ctx.engines->register_engine("org/a", path, true, false).ok());
          started = std::async(std::launch::async, chat_start);  // it finds no worker
          break;
        case Start::Replace:
          ASSERT_TRUE(f_.ctx.engines->register_engine("org/a", path, true, false).ok());
          // The model's worker is resident, and its next ping is held, then fails.
          fs::remove(hold_file_);
          f_.env.set("FAKE_PING_NOT_OK", "1");
          ASSERT_EQ(chat_start(), std::nullopt);
          f_.env.set("FAKE_PING_NOT_OK", std::nullopt);
          test::write_file(hold_file_, "start");
          test::write_file(ping_fault_file_, "hold");
          started = std::async(std::launch::async, chat_start);
          break;
        case Start::Preheat:
          started = std::async(std::launch::async, [&]() -> std::optional<AppError> {
            auto r = preheat("org/a");
            return r.ok() ? std::nullopt : std::optional<AppError>(r.error());
          });
          break;
      }
      // The unload comes while the old worker is pinged, before it is replaced.
      const bool replacing = s.start == Start::Replace;
      const int pinged_pid = replacing ? hold.wait_held("ping") : 0;
      if (replacing) {
        ASSERT_NE(pinged_pid, 0) << "the resident worker was not pinged";
        fs::remove(ping_fault_file_);
      } else {
        ASSERT_NE(hold.wait_held("start"), 0) << "no worker started loading the model";
      }

      auto unload = std::async(std::launch::async, [&] { return unload_model(f_.ctx, "org/a"); });
      const bool unloaded = unload.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      std::future<Result<nlohmann::json>> second;
      bool queued = false;
      if (unloaded && again) {
        second = std::async(std::launch::async, [&] { return load_model(f_.ctx, "org/a", "en"); });
        // Asked for while the first start still holds the worker (it either
        // joined the stopped load or waits for the worker on its own), or once
        // the unload stopped that start.
        queued = eventually([&] {
          return f_.ctx.engines->load_waiters("org/a") > 0 || resident_slot_waiters() > 0 ||
                 started.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
      }
      if (replacing) hold.release("ping");
      // A replacement asked for by a chat whose files were unloaded starts nothing.
      const int first_pid = replacing ? 0 : hold.wait_held("start");
      ASSERT_TRUE(replacing || first_pid != 0) << "no worker started loading the model";
      fs::remove(hold_file_);
      hold.release("start");
      ASSERT_TRUE(unloaded) << "the unload waited for the worker's start";
      const auto first = started.get();
      if (s.start == Start::Load) {
        EXPECT_EQ(first, AppError::cancelled("The model was unloaded before its load finished, so it is not loaded."));
      }
      if (s.start == Start::Chat || s.start == Start::Replace) {
        EXPECT_EQ(first, AppError::inference(kModelNoLongerLoaded));
      }
      if (again) {
        ASSERT_TRUE(queued);
        const auto r = second.get();
        EXPECT_TRUE(r.ok() && (*r)["verified"] == true) << (r.ok() ? r->dump() : r.error().to_string());
      }

      EXPECT_EQ(get_loaded_model_ids(*f_.ctx.engines),
                again ? std::vector<std::string>{"org/a"} : std::vector<std::string>{});
      EXPECT_TRUE(f_.ctx.engines->loading_model_ids().empty());
      // The worker started for the unloaded model is gone; only the load
      // asked for again has one, started for it.
      EXPECT_TRUE(!first_pid || test::WorkerHold::wait_gone(first_pid)) << "the worker of the unloaded model stayed";
      EXPECT_TRUE(!replacing || test::WorkerHold::wait_gone(pinged_pid)) << "the replaced worker stayed";
      const auto resident = resident_worker_pid();
      EXPECT_EQ(resident.has_value(), again);
      EXPECT_FALSE(resident && first_pid && *resident == first_pid);

      unload_model(f_.ctx, std::nullopt);
      shutdown_resident_worker();
    }
  }
}

// A preheat that fails after its model was unloaded and loaded again undoes
// only its own registration: the load asked for again stays registered and
// booked, and is not stopped.
TEST_F(UnloadDuringStartTest, APreheatFailingAfterALoadAgainLeavesThatLoad) {
  const std::string path = f_.mlx_folder("a");
  test::WorkerHold hold;
  f_.env.set("FAKE_HOLD_DIR", hold.dir()).set("FAKE_WORKER_CONTENT", "hold warm");
  f_.ctx.engines = std::make_shared<ModelEngineManager>(std::make_shared<test::DesktopResidentHost>(), f_.memory);

  // The preheat's warm-up generation holds the worker.
  auto preheated = std::async(std::launch::async, [&] { return preheat("org/a"); });
  const int preheat_pid = hold.wait_held("warm");
  std::future<Result<nlohmann::json>> again;
  const struct Released {
    const test::WorkerHold& hold;
    ~Released() { hold.release("warm"); }  // also when an assertion ends the test early
  } released{hold};
  ASSERT_NE(preheat_pid, 0) << "the preheat started no worker";
  unload_model(f_.ctx, "org/a");
  again = std::async(std::launch::async, [&] { return load_model(f_.ctx, "org/a", "en"); });
  // Registered, its warm-up waiting behind the preheat's generation.
  ASSERT_TRUE(eventually([&] { return resident_slot_waiters() > 0; }));
  ASSERT_TRUE(f_.ctx.engines->is_model_loaded("org/a"));
  // The preheat's worker dies in its warm-up: the preheat fails.
  ASSERT_EQ(::kill(preheat_pid, SIGKILL), 0);
  EXPECT_FALSE(preheated.get().ok());
  hold.release("warm");

  const auto r = again.get();
  EXPECT_TRUE(r.ok() && (*r)["verified"] == true) << (r.ok() ? r->dump() : r.error().to_string());
  EXPECT_EQ(get_loaded_model_ids(*f_.ctx.engines), std::vector<std::string>{"org/a"});
  EXPECT_TRUE(f_.memory->record("org/a").has_value()) << "the load's memory booking went";
}

}  // namespace
}  // namespace norvix
