// The resident worker and the routers running real mlx_lm on the tiny model.
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "inference/chat_router.h"
#include "inference/recovery.h"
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
    in.work = take_work_ticket();
    return in;
  }
  std::string model_;
  test::ScopedEnv env_;
};

TEST_F(LiveMlxResidentTest, OneWorkerServesEnsurePingGenerateStreamsAndBatch) {
  auto reserved = ensure_for_path(model_, std::nullopt, 512, norvix::test::test_slot_wait());
  ASSERT_TRUE(reserved.ok()) << reserved.error();
  EXPECT_EQ(reserved->reserve_target_mb, 512u);
  EXPECT_EQ(reserved->reserve_allocated_mb, 0u);  // the CPU backend reserves nothing, and says why
  EXPECT_TRUE(reserved->reserve_error);
  const auto pid = resident_worker_pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(ensure_for_path(model_, std::nullopt, 512, norvix::test::test_slot_wait()).ok());  // ping, reuse
  EXPECT_EQ(resident_worker_pid(), pid);

  auto& m = mlx_route_metrics();
  const auto blocking_ok = m.resident_blocking_ok.load(), stream_ok = m.resident_stream_ok.load();
  auto blocking_in = input("say the words");
  blocking_in.report = std::make_shared<IpcReportCell>();
  const auto blocking = generate_chat(blocking_in);
  ASSERT_TRUE(blocking.ok()) << blocking.error();
  EXPECT_EQ(*blocking, kFullAnswer);
  EXPECT_EQ(m.resident_blocking_ok.load(), blocking_ok + 1);
  // The worker's own counts: the templated prompt is five words, the answer
  // twelve words and the end-of-sequence token.
  const auto report = blocking_in.report->get();
  EXPECT_EQ(report.finish_reason, "stop");
  EXPECT_EQ(report.prompt_tokens, 5u);
  EXPECT_EQ(report.completion_tokens, 13u);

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
  auto delta_in = input("hello", 4);
  delta_in.report = std::make_shared<IpcReportCell>();
  resident_delta_stream(delta_in, [&](const DeltaItem& item) {
    EXPECT_FALSE(item.is_error) << item.text;
    via_deltas += item.text;
    return true;
  });
  EXPECT_EQ(via_deltas, "w0 w1 w2 w3");
  EXPECT_EQ(delta_in.report->get().finish_reason, "length");
  EXPECT_EQ(delta_in.report->get().completion_tokens, 4u);

  ResidentBatchRequest batch;
  batch.model_path = model_;
  batch.work = take_work_ticket();
  for (std::uint32_t n : {2u, 7u, 64u})
    batch.items.push_back({"item-" + std::to_string(n), {{"user", "say the words", std::nullopt}}, n, std::nullopt, std::nullopt});
  const auto results = resident_batch_generate(batch);
  ASSERT_TRUE(results.ok()) << results.error();
  ASSERT_EQ(results->results.size(), 3u);
  const struct {
    std::string text;
    const char* finish;
    std::uint32_t completion;
  } rows[] = {{"w0 w1", "length", 2}, {"w0 w1 w2 w3 w4 w5 w6", "length", 7}, {kFullAnswer, "stop", 13}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(results->results[i].text, rows[i].text);
    EXPECT_EQ(results->results[i].report.finish_reason, rows[i].finish);
    EXPECT_EQ(results->results[i].report.completion_tokens, rows[i].completion);
    EXPECT_EQ(results->results[i].report.prompt_tokens, 5u);
  }
  // The worker's statistics of the batch: one mlx_lm call (the items share
  // their sampling settings) over the three prompts.
  ASSERT_TRUE(results->batch_stats);
  const auto stats = nlohmann::json::parse(*results->batch_stats);
  EXPECT_EQ(stats["calls"], 1);
  EXPECT_GT(stats["prompt_tokens"].get<int>(), 0);  // mlx_lm may reuse the prompts' shared prefix
  EXPECT_GE(stats["generation_tokens"].get<int>(), 2 + 7 + 12);
  EXPECT_EQ(resident_worker_pid(), pid);  // one worker served it all
}

// The "auto" profile on the tiny vision model's folder loads it through
// mlx_vlm: a picture reaches the vision tower (its four image tokens and the
// vision markers are in the prompt), and a batch mixes a picture and text.
TEST_F(LiveMlxResidentTest, AutoProfileLoadsAVisionModelThatTakesPictures) {
  const auto vlm = test::tiny_vlm_dir().string();
  ASSERT_TRUE(ensure_for_path(vlm, "auto", std::nullopt, norvix::test::test_slot_wait()).ok());
  // A 56x56 PNG.
  const IpcFilePart picture{"image", "image/png",
                            "iVBORw0KGgoAAAANSUhEUgAAADgAAAA4CAIAAAAn5KxJAAAAWUlEQVR4nO3OwQnAMADEsCtk8IzeJfwJSHgAf9s92wudPcFozW"
                            "jNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaO0HCLoDFuRQSFIAAAAASUVORK5CYII=",
                            "dot.png"};
  const std::vector<IpcChatMessage> with_picture = {{"user", "what is this picture", std::vector{picture}}};
  IpcChatInput in;
  in.messages = with_picture;
  in.model_path = vlm;
  in.max_tokens = 64;
  in.report = std::make_shared<IpcReportCell>();
  const auto answer = resident_generate(in);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, kFullAnswer);
  EXPECT_EQ(in.report->get().prompt_tokens, 12u);

  ResidentBatchRequest batch;
  batch.model_path = vlm;
  batch.work = take_work_ticket();
  batch.items.push_back({"picture", with_picture, 3, std::nullopt, std::nullopt});
  batch.items.push_back({"text", {{"user", "what is this picture", std::nullopt}}, 64, std::nullopt, std::nullopt});
  const auto rows = resident_batch_generate(batch);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->results.size(), 2u);
  EXPECT_EQ(rows->results[0].text, "w0 w1 w2");
  EXPECT_EQ(rows->results[0].report.prompt_tokens, 12u);
  EXPECT_EQ(rows->results[1].text, kFullAnswer);
  EXPECT_EQ(rows->results[1].report.prompt_tokens, 6u);
}

TEST_F(LiveMlxResidentTest, LogitBiasIsCheckedAgainstTheVocabularyByBothWorkers) {
  ASSERT_TRUE(ensure_resident_worker(model_, norvix::test::test_slot_wait()).ok());
  const auto pid = resident_worker_pid();
  // The tiny model has 29 tokens; id 29 would index past its logits.
  auto outside = input("say the words");
  outside.options.logit_bias = std::map<std::string, double>{{"3", 1.0}, {"29", 1.0}};
  const auto refused = resident_generate(outside);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid_logit_bias|logit_bias token id 29 is outside the model's vocabulary of 29 tokens");
  const auto child = generate_chat(outside);  // the resident refuses, then the per-request child
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), refused.error());
  EXPECT_EQ(resident_worker_pid(), pid);  // a clean refusal, not a dead worker

  // Token 1 (the end of sequence) pushed down and token 5 (w0) up: after w11
  // the answer starts over instead of ending, and runs to the limit.
  auto no_end = input("say the words", 20);
  no_end.options.logit_bias = std::map<std::string, double>{{"1", -100.0}, {"5", 100.0}};
  no_end.report = std::make_shared<IpcReportCell>();
  const auto long_answer = generate_chat(no_end);
  ASSERT_TRUE(long_answer.ok()) << long_answer.error();
  EXPECT_EQ(*long_answer, std::string(kFullAnswer) + " w0 w1 w2 w3 w4 w5 w6 w7");
  EXPECT_EQ(no_end.report->get().finish_reason, "length");
  EXPECT_EQ(no_end.report->get().completion_tokens, 20u);
  EXPECT_EQ(resident_worker_pid(), pid);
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

TEST_F(LiveMlxResidentTest, WatchdogStoppedOrKilledWorkerIsReplacedInAndOutOfTheCooldown) {
  struct Case {
    int signal;
    bool in_cooldown;
    WatchdogTick want;
    std::optional<WatchdogTick> or_else;
  };
  // A killed worker is reaped by the exit watch as soon as it ends; on a busy
  // machine that can come before the tick's ping, which then finds no worker.
  const Case cases[] = {{SIGSTOP, false, WatchdogTick::Recovered, std::nullopt},
                        {SIGSTOP, true, WatchdogTick::CooldownShutDown, std::nullopt},
                        {SIGKILL, true, WatchdogTick::CooldownShutDown, WatchdogTick::Idle}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.signal == SIGSTOP ? "stopped" : "killed") +
                 (c.in_cooldown ? " in the cooldown" : " out of the cooldown"));
    env_.set("VESMAR_INFERENCE_RECOVERY_COOLDOWN_MS", c.in_cooldown ? "3600000" : "1");
    if (c.in_cooldown) mark_soft_recovery();
    const auto before = generate_chat(input("say the words", 3));
    ASSERT_TRUE(before.ok()) << before.error();
    // Out of a 1 ms cooldown: the clock has moved past the last soft recovery.
    while (!c.in_cooldown && static_cast<std::uint64_t>(now_ms()) <= last_soft_recovery_ms()) std::this_thread::yield();
    EXPECT_EQ(inference_watchdog_tick(), WatchdogTick::Alive);
    const auto pid = resident_worker_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, c.signal), 0);
    env_.set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "2000");  // bounds the ping of a stopped worker
    const auto tick = inference_watchdog_tick();
    EXPECT_TRUE(tick == c.want || tick == c.or_else) << "tick " << static_cast<int>(tick);
    env_.set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", std::nullopt);
    EXPECT_TRUE(test::resident_worker_gone(*pid));
    EXPECT_FALSE(resident_worker_pid());  // taken out of the slot
    const auto after = generate_chat(input("say the words", 3));
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(*after, *before);  // the same request, its own answer
    const auto fresh = resident_worker_pid();
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, *pid);
  }
}

}  // namespace
}  // namespace norvix
