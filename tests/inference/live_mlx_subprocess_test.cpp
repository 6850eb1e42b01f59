// The per-request worker running real mlx_lm on the tiny generated model.
#include <gtest/gtest.h>

#include "inference/subprocess_worker.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

// Twelve words, well under the default limit of 64 tokens, so the model ends this answer by
// itself.
constexpr const char* kFullAnswer = "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11";

class LiveMlxSubprocessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = test::tiny_model_dir().string();
    // Offline mode and a loopback endpoint keep the worker from downloading anything, so a path
    // that is not a local model has to fail.
    env_.set("VESMAR_PYTHON", test::test_python())
        .set("VESMAR_MLX_SCRIPT", (test::worker_resources_dir() / "mlx_ipc_chat.py").string())
        .set("HF_HUB_OFFLINE", "1")
        .set("VESMAR_HF_ENDPOINT", "http://127.0.0.1:9");
  }
  IpcChatInput input(std::optional<std::string> path, std::uint32_t max_tokens = 64) {
    IpcChatInput in;
    in.messages = {{"system", "you are a helpful assistant", std::nullopt}, {"user", "say the words", std::nullopt}};
    in.model_path = std::move(path);
    in.max_tokens = max_tokens;
    return in;
  }
  std::string model_;
  test::ScopedEnv env_;
};

TEST_F(LiveMlxSubprocessTest, BlockingChatStopStringsAndRefusedPaths) {
  const auto full = subprocess_blocking_chat(input(model_));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(*full, kFullAnswer);

  auto stopped_in = input(model_);
  // The empty stop string must be ignored, since it would match at the very start and leave no
  // answer. "w4" cuts the text just before itself, so the space after w3 remains.
  stopped_in.options.stop = std::vector<std::string>{"", "w4"};
  stopped_in.options.temperature = 0.0f;
  const auto stopped = subprocess_blocking_chat(stopped_in);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, "w0 w1 w2 w3 ");

  test::TempDir dir;
  test::write_file(dir / "model.gguf", "GGUF");
  // Only the code up to the bar is compared; the text after it is free to change.
  const struct {
    std::string path;
    const char* code;
  } refused[] = {
      {(dir / "model.gguf").string(), "gguf_file_mlx_lm|"},
      {(dir / "missing").string(), "worker_load|"},
      {"some-org/some-repo", "worker_load|"},  // never treated as a hub id
  };
  for (const auto& r : refused) {
    const auto out = subprocess_blocking_chat(input(r.path));
    ASSERT_FALSE(out.ok()) << r.path;
    // rfind with position 0 can match only at the start, so a code further inside the message does
    // not pass.
    EXPECT_EQ(out.error().rfind(r.code, 0), 0u) << out.error();
  }
}

TEST_F(LiveMlxSubprocessTest, StreamedChatEndsWithFinalEventAndLengthLimit) {
  std::vector<ChatStreamEvent> events;
  auto sink = [&](const ChatStreamEvent& e) {
    events.push_back(e);
    return true;
  };
  const auto full = subprocess_stream_with_hard_timeout(input(model_), sink);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(*full, kFullAnswer);
  ASSERT_EQ(events.size(), 13u);  // twelve deltas and the final event
  EXPECT_EQ(events[0].delta, "w0");
  const auto& last = events.back();
  EXPECT_TRUE(last.done);
  EXPECT_FALSE(last.error);
  EXPECT_EQ(last.finish_reason, "stop");
  EXPECT_TRUE(last.generation_tps && *last.generation_tps > 0);
  // This count is the estimate made from the answer's text, not the number of tokens the model
  // produced.
  EXPECT_EQ(last.completion_tokens_est, estimate_tokens(kFullAnswer));
  // The two messages hold eight words (five and three), and the prompt's estimate must come out
  // above that.
  EXPECT_GT(*last.prompt_tokens_est, 8u);

  // Both runs share the sink and its vector, so the first run's events have to go before back() is
  // read again.
  events.clear();
  const auto limited = subprocess_stream_with_hard_timeout(input(model_, 5), sink);
  ASSERT_TRUE(limited.ok()) << limited.error();
  EXPECT_EQ(*limited, "w0 w1 w2 w3 w4");
  EXPECT_EQ(events.back().finish_reason, "length");
}

}  // namespace
}  // namespace norvix
