// Loading a model end to end: the scan, the prechecks, the engine and a
// verification through the real per-request worker (the tiny generated MLX
// model) or the fault-injecting fake worker.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "downloads/manifest.h"
#include "engine/desktop_resident_host.h"
#include "engine/live_engine_host.h"
#include "engine/live_verifier.h"
#include "engine/model_commands.h"
#include "engine/model_library_fixture.h"
#include "inference/python_interpreter.h"
#include "inference/resident_worker.h"
#include "support/mlx_fixture.h"

namespace norvix {
namespace {
namespace fs = std::filesystem;

// Scripted memory figures, but the process's real resident worker.
class RealResidentHost : public test::FakeEngineHost {
 public:
  bool resident_worker_enabled() override { return norvix::resident_worker_enabled(); }
  Status<std::string> ensure_resident_worker(const std::string& path, const WorkerWait&) override {
    return norvix::ensure_resident_worker(path, norvix::test::test_slot_wait());
  }
  void resident_files_loaded(const std::string& canonical) override { norvix::resident_files_loaded(canonical); }
  bool resident_files_unloaded(const std::string& canonical) override {
    return norvix::resident_files_unloaded(canonical);
  }
  void resident_load_rolled_back(const std::string& canonical) override {
    norvix::resident_load_rolled_back(canonical);
  }
};

class LiveModelLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.ctx.engines = std::make_shared<ModelEngineManager>(std::make_shared<RealResidentHost>(), f_.memory);
    f_.ctx.verifier = make_live_verifier();
    f_.env.set("VESMAR_PYTHON", test::test_python())
        .set("VESMAR_MLX_SCRIPT", (test::worker_resources_dir() / "mlx_ipc_chat.py").string())
        .set("HF_HUB_OFFLINE", "1")
        .set("VESMAR_HF_ENDPOINT", "http://127.0.0.1:9")
        .set("FAKE_WORKER_PID_FILE", (f_.dir / "worker.pid").string());
    // Choose the interpreter now, so its import probe does not eat into a
    // verification deadline.
    resolve_python_interpreter();
  }

  std::string install_tiny_model() { return f_.install_tiny_model(); }

  void use_fake_worker(const std::string& behaviour) {
    f_.env.set("VESMAR_MLX_SCRIPT", (test::fake_workers_dir() / "fake_mlx_chat.py").string())
        .set("VESMAR_MLX_RESIDENT", "0")
        .set("FAKE_WORKER_CONTENT", behaviour);
  }

  void expect_worker_gone() {
    const std::string pid_text = test::read_file(f_.dir / "worker.pid");
    ASSERT_FALSE(pid_text.empty()) << "the worker did not start before the deadline";
    const int pid = std::stoi(pid_text);
    for (int i = 0; i < 200 && !test::process_group_gone(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(test::process_group_gone(pid)) << "worker process group " << pid << " still exists";
  }

  test::ModelLibraryFixture f_;
};

TEST_F(LiveModelLoadTest, ScanLoadReloadUnloadDeleteOnRealMlx) {
  const std::string path = install_tiny_model();
  const auto local = get_local_models(f_.ctx);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].id, "org/tiny");
  EXPECT_EQ(local[0].quantization_formats, std::vector<std::string>{"mlx"});
  EXPECT_TRUE(local[0].file_valid) << local[0].file_validation_error.value_or("");
  EXPECT_EQ(local[0].local_path, path);

  auto loaded = load_model(f_.ctx, "org/tiny", "en");
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ((*loaded)["verified"], true);
  EXPECT_EQ(f_.ctx.engines->get_engine("org/tiny")->bound_model_path(), path);
  const auto resident = resident_worker_pid();  // warmed by the registration
  ASSERT_TRUE(resident);

  auto again = load_model(f_.ctx, "org/tiny", "en");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["verify_skipped"], true);

  auto missing = load_model(f_.ctx, "Qwen/Qwen2.5-0.5B-Instruct-GGUF", "en");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Model not found: Qwen/Qwen2.5-0.5B-Instruct-GGUF");

  EXPECT_EQ(unload_model(f_.ctx, "org/tiny")["message"], "已卸载 1 个模型");
  EXPECT_FALSE(f_.ctx.engines->is_model_loaded("org/tiny"));
  EXPECT_FALSE(resident_worker_pid());
  EXPECT_TRUE(test::resident_worker_gone(*resident)) << "resident worker " << *resident;
  ASSERT_TRUE(delete_model(f_.ctx, "org/tiny").ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(get_local_models(f_.ctx).empty());
}

TEST_F(LiveModelLoadTest, GgufFileIsRefusedByTheMlxRoute) {
  f_.gguf_file("lonely.gguf");
  auto r = load_model(f_.ctx, "lonely", "en");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("This path is a single GGUF file"), std::string::npos)
      << r.error().message();
  EXPECT_FALSE(f_.ctx.engines->is_model_loaded("lonely"));
}

TEST_F(LiveModelLoadTest, BlankAnswerFailsAndUnregisters) {
  install_tiny_model();
  use_fake_worker("blank");
  auto r = load_model(f_.ctx, "org/tiny", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AppError::model("试推理返回空输出，模型可能未正常工作"));
  EXPECT_FALSE(f_.ctx.engines->is_model_loaded("org/tiny"));
}

TEST_F(LiveModelLoadTest, VerificationTimeOutStopsTheWorkerAndUnregisters) {
  install_tiny_model();
  use_fake_worker("sleep:60");
  f_.env.set("VESMAR_VERIFY_INFERENCE_TIMEOUT_SEC", "3");  // time enough for the worker to start
  auto r = load_model(f_.ctx, "org/tiny", "en");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Timeout);
  EXPECT_TRUE(r.error().message().starts_with("Verify timed out"));
  EXPECT_FALSE(f_.ctx.engines->is_model_loaded("org/tiny"));
  expect_worker_gone();
}

TEST_F(LiveModelLoadTest, ResidentVerificationTimeOutShutsTheResidentWorkerDown) {
  install_tiny_model();
  f_.env.set("VESMAR_MLX_SCRIPT", (test::fake_workers_dir() / "fake_mlx_chat.py").string())
      .set("VESMAR_MLX_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_mlx_worker.py").string())
      .set("VESMAR_MLX_RESIDENT", std::nullopt)
      .set("FAKE_WORKER_CONTENT", "late 60")
      .set("VESMAR_VERIFY_INFERENCE_TIMEOUT_SEC", "2");
  auto r = load_model(f_.ctx, "org/tiny", "en");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Timeout);
  EXPECT_FALSE(f_.ctx.engines->is_model_loaded("org/tiny"));
  // The failed load's worker goes through the worker's owner.
  ASSERT_TRUE(resident_owner_idle(std::chrono::seconds(30)));
  EXPECT_FALSE(resident_worker_pid());
  expect_worker_gone();
}

// The fake resident worker behind a host that does not warm it at
// registration, so the test inference is the load's only worker exchange.
class BusyWorkerLoadTest : public LiveModelLoadTest {
 protected:
  void SetUp() override {
    LiveModelLoadTest::SetUp();
    f_.ctx.engines = std::make_shared<ModelEngineManager>(f_.host, f_.memory);
    f_.env.set("VESMAR_MLX_SCRIPT", (test::fake_workers_dir() / "fake_mlx_chat.py").string())
        .set("VESMAR_MLX_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_mlx_worker.py").string())
        .set("VESMAR_MLX_RESIDENT", std::nullopt)
        .set("FAKE_WORKER_CONTENT", std::nullopt);
    set_resident_worker_switch(true);
    f_.mlx_folder("a");
  }
  void TearDown() override { shutdown_resident_worker(); }
};

// Behind a worker busy with other requests (its slot held here) the test
// inference waits no longer than VESMAR_DESKTOP_WORKER_WAIT_SECS, says so in
// the load's language and leaves the model unloaded.
TEST_F(BusyWorkerLoadTest, TheTestInferenceGivesUpOnTheWorkerWait) {
  f_.env.set("VESMAR_DESKTOP_WORKER_WAIT_SECS", "1");
  const std::pair<const char*, const char*> cases[] = {
      {"en", "The resident worker stayed busy with other requests for 1 s, so the test inference could not run"},
      {"zh-CN", "常驻推理进程一直在处理其他请求，等待 1 秒后放弃试推理，模型未加载"},
  };
  for (const auto& [locale, message] : cases) {
    SCOPED_TRACE(locale);
    auto busy = lock_resident_slot(std::chrono::seconds(10));
    ASSERT_TRUE(busy.has_value());
    auto load = std::async(std::launch::async, [&, l = std::string(locale)] { return load_model(f_.ctx, "org/a", l); });
    // The bound is 1 s; the test waits far longer and lets the slot go either
    // way, so a load that waits for the whole chat ends too.
    const bool ended = load.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    busy.reset();
    ASSERT_TRUE(ended) << "the test inference waited for the busy worker past its bound";
    const auto r = load.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Timeout);
    EXPECT_TRUE(r.error().message().starts_with(message)) << r.error().message();
    EXPECT_FALSE(f_.ctx.engines->is_model_loaded("org/a"));
  }
}

// A load that waited for a busy worker reports the test inference's own
// time, not the wait: measured against a control load with nothing waiting.
TEST_F(BusyWorkerLoadTest, TheReportedTimeLeavesOutTheWait) {
  // The hold below grows with this machine's speed: the load's bound stays
  // above it, so a slow machine measures the report, not the bound.
  f_.env.set("VESMAR_DESKTOP_WORKER_WAIT_SECS", "3600");
  auto control = load_model(f_.ctx, "org/a", "en");
  ASSERT_TRUE(control.ok()) << control.error().to_string();
  const double own = (*control)["verify_latency_ms"].get<double>();
  ASSERT_EQ(unload_model(f_.ctx, "org/a")["message"], "已卸载 1 个模型");

  const auto hold = std::chrono::milliseconds(std::max<std::int64_t>(3000, static_cast<std::int64_t>(own * 8)));
  auto busy = lock_resident_slot(std::chrono::seconds(10));
  ASSERT_TRUE(busy.has_value());
  auto load = std::async(std::launch::async, [&] { return load_model(f_.ctx, "org/a", "en"); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (resident_slot_waiters() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(hold);
  busy.reset();
  const auto r = load.get();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const double reported = (*r)["verify_latency_ms"].get<double>();
  EXPECT_LT(reported, static_cast<double>(hold.count()) / 2) << "the wait for the busy worker was counted";
}

// The load of the desktop program behind a worker busy with another
// request (its slot held here, as a chat holds it), warm-up included.
class DesktopBusyWorkerTest : public BusyWorkerLoadTest {
 protected:
  void SetUp() override {
    BusyWorkerLoadTest::SetUp();
    f_.ctx.engines = std::make_shared<ModelEngineManager>(std::make_shared<test::DesktopResidentHost>(), f_.memory);
  }
};

// The warm-up and the test inference share one bound: the load answers once
// the bound has passed, not twice the bound later, and not when the other
// request lets the worker go.
TEST_F(DesktopBusyWorkerTest, TheLoadAnswersAtItsBoundWhileTheWorkerStaysBusy) {
  constexpr auto kBound = std::chrono::seconds(3);
  f_.env.set("VESMAR_DESKTOP_WORKER_WAIT_SECS", std::to_string(kBound.count()));
  auto busy = lock_resident_slot(std::chrono::seconds(10));
  ASSERT_TRUE(busy.has_value());
  const auto began = std::chrono::steady_clock::now();
  auto load = std::async(std::launch::async, [&] { return load_model(f_.ctx, "org/a", "en"); });
  // Far past the bound; the slot is let go after it either way.
  const bool ended = load.wait_for(std::chrono::seconds(40)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - began;
  busy.reset();
  ASSERT_TRUE(ended) << "the load waited for the busy worker until it was free";
  const auto r = load.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Timeout);
  EXPECT_TRUE(r.error().message().starts_with("The resident worker stayed busy with other requests for 3 s"))
      << r.error().message();
  EXPECT_GE(took, kBound);
  EXPECT_LT(took, 2 * kBound) << "the warm-up and the test inference each waited the whole bound";
  EXPECT_FALSE(f_.ctx.engines->is_model_loaded("org/a"));
  EXPECT_TRUE(get_loaded_model_ids(*f_.ctx.engines).empty());
}

// "Unload all" while a load waits for the busy worker: the unload answers
// without waiting for the worker, counts the stopped load apart from the
// model it unloaded, and the load says, in its language, that its model was
// unloaded.
TEST_F(DesktopBusyWorkerTest, UnloadAllStopsAWaitingLoadWithoutWaitingForTheWorker) {
  const struct {
    const char* locale;
    const char* answer;
  } cases[] = {
      {"en", "The model was unloaded before its load finished, so it is not loaded."},
      {"zh-CN", "模型在加载完成前已被卸载，未加载。"},
  };
  const std::string other = f_.mlx_folder("x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    ASSERT_TRUE(f_.ctx.engines->register_engine("org/x", other, true, false).ok());
    auto busy = lock_resident_slot(std::chrono::seconds(10));
    ASSERT_TRUE(busy.has_value());
    auto load = std::async(std::launch::async, [&] { return load_model(f_.ctx, "org/a", c.locale); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (resident_slot_waiters() == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(resident_slot_waiters(), 1u) << "the load's warm-up did not wait for the worker";
    auto unload = std::async(std::launch::async, [&] { return unload_model(f_.ctx, std::nullopt); });
    // The default bound of 30 s is far off: both end while the worker stays busy.
    const bool unloaded = unload.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const bool stopped = load.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    busy.reset();
    ASSERT_TRUE(unloaded) << "the unload waited for the busy worker";
    ASSERT_TRUE(stopped) << "the load went on waiting after its model was unloaded";
    EXPECT_EQ(unload.get()["message"], "已卸载 1 个模型，并停止了 1 个尚未完成的加载");
    const auto r = load.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AppError::cancelled(c.answer));
    EXPECT_TRUE(f_.ctx.engines->loaded_model_ids().empty());
    EXPECT_FALSE(resident_worker_pid());
  }
}

}  // namespace
}  // namespace norvix
