// An unload that meets a resident worker still loading the model, whoever
// started it (a desktop load's warm-up, a chat's first request, a preheat),
// and a load asked for again right after that unload: through the
// fault-injecting fake resident worker, held in its model load.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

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

// Scripted memory figures, and the resident worker as the desktop program
// reaches it.
class DesktopResidentHost : public test::FakeEngineHost {
 public:
  bool resident_worker_enabled() override { return hooks_.enabled(); }
  Status<std::string> ensure_resident_worker(const std::string& path, const WorkerWait& wait) override {
    return hooks_.ensure(path, wait);
  }
  bool shutdown_resident_worker_for(const std::string& canonical) override { return hooks_.shutdown_for(canonical); }
  std::optional<KvGroupFit> resident_kv_fit(const std::string& path) override { return hooks_.kv_fit(path); }

 private:
  ResidentWorkerHooks hooks_ = live_resident_worker_hooks();
};

class UnloadDuringStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.ctx.verifier = make_live_verifier();
    f_.env.set("VESMAR_PYTHON", test::test_python())
        .set("VESMAR_MLX_SCRIPT", (test::fake_workers_dir() / "fake_mlx_chat.py").string())
        .set("VESMAR_MLX_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_mlx_worker.py").string())
        .set("VESMAR_MLX_RESIDENT", std::nullopt)
        .set("FAKE_WORKER_CONTENT", std::nullopt)
        .set("FAKE_LOAD_HOLD_FILE", hold_file_.string())
        .set("HF_HUB_OFFLINE", "1");
    set_resident_worker_switch(true);
    resolve_python_interpreter();
  }
  void TearDown() override { shutdown_resident_worker(); }

  Result<nlohmann::json> preheat(const std::string& id) {
    return preheat_model(preheat_, f_.ctx, *store_, {{"modelId", id}});
  }

  test::ModelLibraryFixture f_;
  fs::path hold_file_ = f_.dir.path() / "load_hold";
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
// ends.
TEST_F(UnloadDuringStartTest, TheWorkerBeingStartedGoesAndALoadAskedForAgainLoads) {
  enum class Start { Load, Chat, Preheat };
  const struct {
    const char* name;
    Start start;
  } starts[] = {
      {"the warm-up of a desktop load", Start::Load},
      {"the first chat of a loaded model", Start::Chat},
      {"a preheat", Start::Preheat},
  };
  const std::string path = f_.mlx_folder("a");
  for (const auto& s : starts) {
    for (const bool again : {false, true}) {
      SCOPED_TRACE(std::string(s.name) + (again ? ", loaded again after the unload" : ", unloaded"));
      test::WorkerHold hold;
      f_.env.set("FAKE_HOLD_DIR", hold.dir());
      test::write_file(hold_file_, "start");
      f_.ctx.engines = std::make_shared<ModelEngineManager>(std::make_shared<DesktopResidentHost>(), f_.memory);

      std::future<std::optional<AppError>> started;  // the starter's failure, if any
      switch (s.start) {
        case Start::Load:
          started = std::async(std::launch::async, [&]() -> std::optional<AppError> {
            auto r = load_model(f_.ctx, "org/a", "en");
            return r.ok() ? std::nullopt : std::optional<AppError>(r.error());
          });
          break;
        case Start::Chat:
          ASSERT_TRUE(f_.ctx.engines->register_engine("org/a", path, true, false).ok());
          // What a chat's route does when it finds no worker for its model.
          started = std::async(std::launch::async, [&]() -> std::optional<AppError> {
            auto r = ensure_resident_worker(
                path, SlotWait{std::chrono::steady_clock::now() + std::chrono::minutes(1),
                               std::make_shared<std::atomic<bool>>(false)});
            return r.ok() ? std::nullopt : std::optional<AppError>(AppError::inference(r.error()));
          });
          break;
        case Start::Preheat:
          started = std::async(std::launch::async, [&]() -> std::optional<AppError> {
            auto r = preheat("org/a");
            return r.ok() ? std::nullopt : std::optional<AppError>(r.error());
          });
          break;
      }
      const int first_pid = hold.wait_held("start");
      ASSERT_NE(first_pid, 0) << "no worker started loading the model";

      auto unload = std::async(std::launch::async, [&] { return unload_model(f_.ctx, "org/a"); });
      const bool unloaded = unload.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      std::future<Result<nlohmann::json>> second;
      bool queued = false;
      if (unloaded && again) {
        second = std::async(std::launch::async, [&] { return load_model(f_.ctx, "org/a", "en"); });
        // Asked for while the first start still holds the worker: it either
        // joined the stopped load or waits for the worker on its own.
        queued = eventually([&] { return f_.ctx.engines->load_waiters("org/a") > 0 || resident_slot_waiters() > 0; });
      }
      fs::remove(hold_file_);
      hold.release("start");
      ASSERT_TRUE(unloaded) << "the unload waited for the worker's start";
      const auto first = started.get();
      if (s.start == Start::Load) {
        EXPECT_EQ(first, AppError::cancelled("The model was unloaded before its load finished, so it is not loaded."));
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
      EXPECT_TRUE(test::WorkerHold::wait_gone(first_pid)) << "the worker of the unloaded model stayed";
      const auto resident = resident_worker_pid();
      EXPECT_EQ(resident.has_value(), again);
      if (resident) EXPECT_NE(*resident, first_pid);

      unload_model(f_.ctx, std::nullopt);
      shutdown_resident_worker();
    }
  }
}

}  // namespace
}  // namespace norvix
