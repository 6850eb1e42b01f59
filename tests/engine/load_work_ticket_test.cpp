// A model load is one piece of work the user asked for: begun before the
// program's stop, it runs whole within the stop's grace, its test inference
// included, however late that starts. Through the fake resident worker, the
// load's warm-up held across the stop's beginning.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "engine/desktop_resident_host.h"
#include "engine/live_verifier.h"
#include "engine/model_commands.h"
#include "engine/model_library_fixture.h"
#include "inference/resident_worker.h"
#include "server/program_stop.h"
#include "support/worker_hold.h"

namespace norvix {
namespace {

TEST(LoadWorkTicketTest, ALoadBegunBeforeTheStopRunsItsTestInferenceAfterIt) {
  test::ModelLibraryFixture f;
  test::WorkerHold hold;
  const auto hold_file = f.dir.path() / "load_hold";
  test::use_fake_workers(f.env, hold.dir(), hold_file.string());
  f.mlx_folder("a");
  f.ctx.verifier = make_live_verifier();
  f.ctx.engines = std::make_shared<ModelEngineManager>(std::make_shared<test::DesktopResidentHost>(), f.memory);

  // The warm-up's worker holds its model load across the stop's beginning;
  // the test inference can only start after it.
  test::write_file(hold_file, "start");
  auto loaded = std::async(std::launch::async, [&] { return load_model(f.ctx, "org/a", "en"); });
  ASSERT_NE(hold.wait_held("start"), 0) << "the load's warm-up started no worker";
  ASSERT_TRUE(begin_program_stop());
  auto stop = std::async(std::launch::async, [] { return stop_work_within_budget(); });
  std::filesystem::remove(hold_file);
  hold.release("start");

  const auto r = loaded.get();
  EXPECT_TRUE(r.ok() && (*r)["verified"] == true) << (r.ok() ? r->dump() : r.error().to_string());
  EXPECT_EQ(stop.get(), 0u);
  ASSERT_TRUE(resume_program());
  unload_model(f.ctx, std::nullopt);
  shutdown_resident_worker();
}

}  // namespace
}  // namespace norvix
