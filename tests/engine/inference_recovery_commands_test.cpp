// The hard recovery: shuts the resident worker down (the fake), unloads every
// model, empties the served ids and marks both recovery cells.
#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "engine/inference_recovery_commands.h"
#include "engine/model_library_fixture.h"
#include "inference/python_interpreter.h"
#include "inference/recovery.h"
#include "inference/resident_worker.h"
#include "support/mlx_fixture.h"

namespace norvix {
namespace {

constexpr const char* kHardMessage =
    "resident worker shut down and all models unloaded; reload a model before chatting";

TEST(HardRecoveryTest, UnloadsEverythingAndSucceedsWithNothingRunning) {
  test::ModelLibraryFixture f;
  f.env.set("VESMAR_PYTHON", test::test_python())
      .set("VESMAR_MLX_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_mlx_worker.py").string())
      .set("VESMAR_MLX_RESIDENT", std::nullopt);
  set_resident_worker_switch(true);
  resolve_python_interpreter();
  const auto model = f.mlx_folder("a");
  ASSERT_TRUE(f.ctx.engines->register_engine("a", model, true).ok());
  ASSERT_TRUE(f.ctx.engines->register_engine("b", f.mlx_folder("b"), true).ok());
  ASSERT_TRUE(ensure_resident_worker(model, norvix::test::test_slot_wait()).ok());
  const auto pid = resident_worker_pid();
  ASSERT_TRUE(pid);

  const auto start = static_cast<std::uint64_t>(now_ms());
  EXPECT_EQ(recover_inference_hard_user(f.ctx), kHardMessage);
  EXPECT_FALSE(resident_worker_pid());
  EXPECT_TRUE(test::resident_worker_gone(*pid));
  EXPECT_TRUE(f.ctx.engines->loaded_model_ids().empty());
  ASSERT_FALSE(f.served.empty());
  EXPECT_TRUE(f.served.back().empty());
  EXPECT_GE(last_soft_recovery_ms(), start);  // the watchdog's cooldown runs from here
  EXPECT_GE(last_hard_recovery_ms(), start);

  // Again, with no worker and no model.
  f.served.clear();
  EXPECT_EQ(recover_inference_hard_user(f.ctx), kHardMessage);
  ASSERT_EQ(f.served.size(), 1u);
  EXPECT_TRUE(f.served.back().empty());
}

}  // namespace
}  // namespace norvix
