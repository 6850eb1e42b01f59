// `vesm perf-chat-load` as a process: the option edge cases, the text and
// JSON reports and the exit status, with the fake workers standing in for
// MLX (an empty folder as the model); no child outlives the run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/perf_load_handler.h"
#include "cli/run_vesm.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"

namespace norvix::test {
namespace {

// Both missing-path cases look for this text in stderr: leaving `-p` out and passing a blank one
// must end the same way.
constexpr const char* kMissingPath = "请指定模型路径：--model-path <目录或HF id> 或设置环境变量 VESMAR_MODEL_PATH";

class VesmPerfLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    model = home.home() / "model";
    std::filesystem::create_directories(model);
    // VESMAR_MODEL_PATH is cleared so that a value from the surrounding environment cannot satisfy
    // the missing-path cases; the zero-count test sets it again for itself.
    home.env()
        .set("VESMAR_PYTHON", test_python())
        .set("VESMAR_MLX_WORKER_SCRIPT", (fake_workers_dir() / "fake_mlx_worker.py").string())
        .set("VESMAR_MLX_SCRIPT", (fake_workers_dir() / "fake_mlx_chat.py").string())
        .set("VESMAR_ACTIVATION_KV_SLACK_MB", "512")
        .set("VESMAR_MODEL_PATH", std::nullopt);
  }
  TempHome home;
  std::filesystem::path model;
};

// Stdout must stay empty, so a refusal comes even before the opening line that a started run
// prints there. Each cap is tried one past its limit: 65 against 64, 100001 against 100000.
TEST_F(VesmPerfLoad, MissingPathOrOverCapFailsBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"perf-chat-load"}, kMissingPath},
      {{"perf-chat-load", "-p", "   "}, kMissingPath},
      {{"perf-chat-load", "-p", "/m", "--concurrency", "65"}, "at most 64"},
      {{"perf-chat-load", "-p", "/m", "--total-requests", "100001"}, "at most 100000"},
      {{"perf-chat-load", "-p", "/m", "--warmup", "100001"}, "at most 100000"},
  };
  for (const auto& k : cases) {
    const auto r = run_vesm(k.args);
    EXPECT_EQ(r.exit_code, 1) << k.args.back();
    EXPECT_EQ(r.out, "") << k.args.back();
    EXPECT_NE(r.err.find("CLI执行失败: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(k.error), std::string::npos) << r.err;
  }
}

// Counts of zero are raised to one, so the opening line announces concurrency 1 and one measured
// request. The warm-up request runs as well but appears neither in totalRequests nor in the
// samples. A max-tokens of 100000 is accepted here, not refused.
TEST_F(VesmPerfLoad, ZeroCountsRunOneRequestAndJsonReportExitsZero) {
  home.env().set("VESMAR_MODEL_PATH", model.string());
  const auto r = run_vesm({"perf-chat-load", "--concurrency", "0", "--total-requests", "0", "--warmup", "1",
                           "--max-tokens", "100000", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The opening line goes to stdout even with --json, so it has to be cut off before the rest
  // parses.
  const std::string start = "开始真实 MLX 压测（预热 1 次 + 正式 1 次，并发 1）…\n";
  ASSERT_TRUE(r.out.starts_with(start)) << r.out;
  // ordered_json keeps the printed order of the keys; plain json would sort them, and the check of
  // the first key would mean nothing.
  const auto report = nlohmann::ordered_json::parse(r.out.substr(start.size()));
  EXPECT_EQ(report.begin().key(), "configuredConcurrency");
  EXPECT_EQ(report["configuredConcurrency"], 1);
  EXPECT_EQ(report["totalRequests"], 1);
  EXPECT_EQ(report["successfulRequests"], 1);
  EXPECT_EQ(report["useStream"], true);
  ASSERT_EQ(report["samples"].size(), 1u);
  // The measured requests count from 1 even though a warm-up ran before them.
  EXPECT_EQ(report["samples"][0]["seq"], 1);
  // The fake echoes the message, so the output shows the request text.
  EXPECT_EQ(report["samples"][0]["outputBytes"], std::string("echo:用一句话说明什么是机器学习。 [seq=1]").size());
  EXPECT_EQ(processes_with_home(home.home()), 0);
}

// The prompt makes the single request fail. The report still reaches stdout, and the failure then
// sets stderr and the exit status. No concurrency is given, so the opening line shows the default
// of 4.
TEST_F(VesmPerfLoad, OneFailurePrintsTheTextReportThenFails) {
  home.env().set("VESMAR_MLX_RESIDENT", "0");
  const auto r = run_vesm({"perf-chat-load", "-p", model.string(), "--total-requests", "1", "--warmup", "0",
                           "--no-stream", "--prompt", " error:boom "});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("开始真实 MLX 压测（预热 0 次 + 正式 1 次，并发 4）…\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("n/a"), std::string::npos) << r.out;  // no first-token figures without a stream
  EXPECT_TRUE(r.out.ends_with("\n\n")) << r.out;
  EXPECT_NE(r.err.find("压测结束：1 个请求失败（见上文 samples 或 JSON error 字段）"), std::string::npos) << r.err;
  EXPECT_EQ(processes_with_home(home.home()), 0);
}

// Checks the mapping without starting a process: the path is trimmed, zeros become 1, and an
// absent prompt becomes the default question.
TEST(PerfChatLoadConfig, OptionsBecomeTheConfiguration) {
  cli::PerfChatLoad c;
  c.model_path = "  /m  ";
  c.concurrency = 0;
  c.total_requests = 0;
  c.warmup = 0;
  c.max_tokens = 0;
  auto config = cli::perf_chat_load_config(c);
  EXPECT_EQ(config.model_path, "/m");
  EXPECT_EQ(config.concurrency, 1u);
  EXPECT_EQ(config.total_requests, 1u);
  EXPECT_EQ(config.max_tokens, 1u);
  EXPECT_EQ(config.user_prompt, "用一句话说明什么是机器学习。");
  EXPECT_TRUE(config.use_stream);
  c.max_tokens = 100000;
  c.no_stream = true;
  c.prompt = std::string(9000, 'a');
  config = cli::perf_chat_load_config(c);
  // The upper bounds cut instead of refusing: 100000 tokens become 8192, and a prompt of 9000
  // bytes keeps its first 8000.
  EXPECT_EQ(config.max_tokens, 8192u);
  EXPECT_FALSE(config.use_stream);
  EXPECT_EQ(config.user_prompt, std::string(8000, 'a'));
  // Byte 8000 falls inside a three-byte character: the cut moves before it.
  c.prompt = std::string(7999, 'a') + "机器";
  EXPECT_EQ(cli::perf_chat_load_config(c).user_prompt, std::string(7999, 'a'));
  c.prompt = std::string(7998, 'a') + "机器";
  // The character fills bytes 7999 to 8001, so two of its three bytes would fit; it is dropped
  // whole.
  EXPECT_EQ(cli::perf_chat_load_config(c).user_prompt.size(), 7998u);
  c.prompt = std::string(7997, 'a') + "机器";
  // 7997 + 3 = 8000: the first character fits exactly and stays, the second goes.
  EXPECT_EQ(cli::perf_chat_load_config(c).user_prompt, std::string(7997, 'a') + "机");
}

}  // namespace
}  // namespace norvix::test
