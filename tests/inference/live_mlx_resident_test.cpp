// The resident worker and the routers running real mlx_lm on the tiny model.
#include <gtest/gtest.h>

#include "inference/chat_router.h"
#include "inference/resident_generation.h"
#include "inference/resident_worker.h"
#include "inference/route_metrics.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

constexpr const char* kFullAnswer = "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11";

class LiveMlxResidentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = test::tiny_model_dir().string();
    env_.set("VESMAR_PYTHON", test::test_python())
        .set("VESMAR_MLX_SCRIPT", (test::worker_resources_dir() / "mlx_ipc_chat.py").string())
        .set("VESMAR_MLX_WORKER_SCRIPT", std::nullopt)
        .set("VESMAR_MLX_RESIDENT", std::nullopt)
        .set("HF_HUB_OFFLINE", "1")
        .set("VESMAR_HF_ENDPOINT", "http://127.0.0.1:9");
    set_resident_worker_switch(true);
  }
  void TearDown() override {
    shutdown_resident_worker();
    set_resident_worker_switch(true);
  }
  IpcChatInput input(std::string content, std::uint32_t max_tokens = 64) const {
    IpcChatInput in;
    in.messages = {{"user", std::move(content), std::nullopt}};
    in.model_path = model_;
    in.max_tokens = max_tokens;
    return in;
  }
  std::string model_;
  test::ScopedEnv env_;
};

TEST_F(LiveMlxResidentTest, OneWorkerServesEnsurePingGenerateStreamsAndBatch) {
  auto reserved = ensure_for_path(model_, std::nullopt, 512);
  ASSERT_TRUE(reserved.ok()) << reserved.error();
  EXPECT_EQ(reserved->reserve_target_mb, 512u);
  EXPECT_EQ(reserved->reserve_allocated_mb, 0u);  // the CPU backend reserves nothing, and says why
  EXPECT_TRUE(reserved->reserve_error);
  const auto pid = resident_worker_pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(ensure_for_path(model_, std::nullopt, 512).ok());  // ping, reuse
  EXPECT_EQ(resident_worker_pid(), pid);

  auto& m = mlx_route_metrics();
  const auto blocking_ok = m.resident_blocking_ok.load(), stream_ok = m.resident_stream_ok.load();
  const auto blocking = generate_chat(input("say the words"));
  ASSERT_TRUE(blocking.ok()) << blocking.error();
  EXPECT_EQ(*blocking, kFullAnswer);
  EXPECT_EQ(m.resident_blocking_ok.load(), blocking_ok + 1);

  const auto streamed = stream_chat_to_channel(input("say the words", 5));
  ASSERT_TRUE(streamed.ok()) << streamed.error();
  EXPECT_EQ(streamed->text, "w0 w1 w2 w3 w4");
  const auto& last = streamed->events.back();
  EXPECT_TRUE(last.done);
  EXPECT_EQ(last.finish_reason, "length");
  EXPECT_TRUE(last.generation_tps);
  EXPECT_TRUE(streamed->first_token_ms);
  EXPECT_EQ(m.resident_stream_ok.load(), stream_ok + 1);

  std::string via_deltas;
  resident_delta_stream(input("hello"), [&](const DeltaItem& item) {
    EXPECT_FALSE(item.is_error) << item.text;
    via_deltas += item.text;
    return true;
  });
  EXPECT_EQ(via_deltas, kFullAnswer);

  ResidentBatchRequest batch;
  batch.model_path = model_;
  for (std::uint32_t n : {2u, 7u, 3u})
    batch.items.push_back({"item-" + std::to_string(n), {{"user", "say the words", std::nullopt}}, n, std::nullopt, std::nullopt});
  const auto results = resident_batch_generate(batch);
  ASSERT_TRUE(results.ok()) << results.error();
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[0].text, "w0 w1");
  EXPECT_EQ((*results)[1].text, "w0 w1 w2 w3 w4 w5 w6");
  EXPECT_EQ((*results)[2].text, "w0 w1 w2");
  EXPECT_EQ(resident_worker_pid(), pid);  // one worker served it all
}

TEST_F(LiveMlxResidentTest, SwitchedOffRoutesToThePerRequestWorker) {
  set_resident_worker_switch(false);
  auto& m = mlx_route_metrics();
  const auto subprocess = m.subprocess_blocking_calls.load(), resident = m.resident_blocking_ok.load();
  const auto r = generate_chat(input("say the words", 3));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "w0 w1 w2");
  EXPECT_EQ(m.subprocess_blocking_calls.load(), subprocess + 1);
  EXPECT_EQ(m.resident_blocking_ok.load(), resident);
  EXPECT_FALSE(resident_worker_pid());
}

}  // namespace
}  // namespace norvix
