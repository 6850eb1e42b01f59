// Whether MLX's CPU backend follows the thread-count settings, checked on a
// real MLX workload: CPU time over wall time of a matrix-multiply loop run
// with four threads asked for.
#include <gtest/gtest.h>

#include <string>

#include "platform/host.h"
#include "support/mlx_fixture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

constexpr const char* kWorkload = R"(
import time, mlx.core as mx
a = mx.random.normal((512, 512)); mx.eval(a)
wall, cpu = time.perf_counter(), time.process_time()
for _ in range(20):
    a = (a @ a) / 512.0; mx.eval(a)
print((time.process_time() - cpu) / (time.perf_counter() - wall))
)";

TEST(MlxCpuThreads, ThePlatformSaysWhetherThreadCountsAreHonoured) {
  test::ScopedEnv env;
  env.set("MLX_CPU_THREADS", "4").set("OMP_NUM_THREADS", "4");
  const auto run = test::run_program(test::test_python(), {test::test_python(), "-c", kWorkload});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const double cpu_per_wall = std::stod(run.out);
  // One busy thread keeps the ratio near 1; four would take it well above.
  EXPECT_EQ(cpu_per_wall > 1.5, platform::mlx_cpu_threads_honoured()) << cpu_per_wall;
}

}  // namespace
}  // namespace norvix
