// The program's stop of worker exchanges on the roads that need no server
// (the desktop chat, streamed or not, `batch_completions`, a per-request
// worker, embeddings), each in a tool process of its own, since the stop is
// final for the process that makes it.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "inference/worker_exchanges.h"
#include "support/mlx_fixture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/worker_hold.h"

namespace norvix {
namespace {

// The stop cuts the exchange the fake worker holds through its cancellation:
// the stop answers that none is left running, within its grace for the
// cancelled exchanges (before it had to end any child), and the held exchange
// ends with the stop's error, without an answer and without a fallback or a
// new worker; the same request made after the stop is refused before any
// process starts, and no worker outlives the tool.
TEST(WorkerExchangeStop, TheHeldExchangeEndsAndNothingStartsAfterTheStop) {
  struct Road {
    const char* name;
    const char* road;
    bool resident;    // the resident worker is switched on
    const char* cut;  // the error of the exchange its cancellation cut
  };
  constexpr Road kRoads[] = {{"desktop chat", "chat", true, "caller_gone|the caller went away"},
                             {"desktop chat on a per-request worker", "child", false, "caller_gone|the caller went away"},
                             {"desktop stream", "stream", true, "consumer gone"},
                             {"batch_completions", "batch", true, "caller_gone|the caller went away"},
                             {"embeddings", "embed", true, "embed call ended: embed call cancelled"}};
  const auto tool = std::string(std::getenv("NORVIX_TEST_TOOLS_DIR")) + "/exchange_stop_tool";
  for (const auto& road : kRoads) {
    SCOPED_TRACE(road.name);
    test::TempDir dir;
    test::WorkerHold hold;
    const bool embed = std::string_view(road.road) == "embed";
    test::write_file(dir.path() / "model/config.json", "{}");
    test::add_embedding_models(dir.path() / "library", {"BAAI/bge-small-en-v1.5"});
    test::write_file(dir.path() / "mode", "hold_encode");
    const auto embed_log = dir.path() / "embed-log";
    const auto starts = dir.path() / "starts";
    test::ScopedEnv env;
    env.set("VESMAR_PYTHON", test::test_python())
        .set("VESMAR_MLX_SCRIPT", (test::fake_workers_dir() / "fake_mlx_chat.py").string())
        .set("VESMAR_MLX_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_mlx_worker.py").string())
        .set("VESMAR_MLX_RESIDENT", road.resident ? std::nullopt : std::optional<std::string>("0"))
        .set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "30000")
        .set("FAKE_HOLD_DIR", hold.dir())
        .set("FAKE_START_LOG", starts.string())
        .set("NORVIX_HARNESS_MODELS_LIBRARY", (dir.path() / "library").string())
        .set("VESMAR_MLX_EMBED_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_embed_worker.py").string())
        .set("VESMAR_MLX_EMBED_SCRIPT", (test::fake_workers_dir() / "fake_embed_oneshot.py").string())
        .set("NORVIX_FAKE_EMBED_MODE", (dir.path() / "mode").string())
        .set("NORVIX_FAKE_EMBED_LOG", embed_log.string())
        .set("VESMAR_EMBED_RESIDENT", std::nullopt);
    const auto workers = embed ? embed_log : starts;
    const auto run = test::run_program(tool, {tool, road.road, (dir.path() / "model").string(),
                                              (embed ? embed_log : std::filesystem::path(hold.dir()) / "held-held").string(),
                                              workers.string()});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    std::istringstream lines(run.out);
    std::string held, stop, running, after, all;
    std::getline(lines, held);
    std::getline(lines, stop);
    std::getline(lines, running);
    std::getline(lines, after);
    std::getline(lines, all);
    ASSERT_TRUE(held.starts_with("held ") && held.size() > 5) << run.out << run.err;
    std::size_t left = 1;
    long long took_ms = -1;
    ASSERT_EQ(std::sscanf(stop.c_str(), "stop %zu %lld", &left, &took_ms), 2) << run.out;
    EXPECT_EQ(left, 0u) << run.out << run.err;
    EXPECT_LT(took_ms, kExchangeStopGrace.count()) << "the held exchange did not end on its cancellation\n"
                                                   << run.out << run.err;
    EXPECT_EQ(running, std::string("running ") + road.cut) << run.out << run.err;
    EXPECT_EQ(after, std::string("after ") + kExchangesStopped) << run.out << run.err;
    // No worker started after the hold (no fallback, no new worker); every
    // one is gone with the tool.
    EXPECT_EQ(all, "workers " + held.substr(5)) << run.out << run.err;
    std::istringstream ids(held.substr(5));
    for (std::string id; std::getline(ids, id, ' ');) {
      EXPECT_TRUE(test::process_group_gone(std::stoi(id))) << "worker " << id << " outlived the tool";
    }
  }
}

}  // namespace
}  // namespace norvix
