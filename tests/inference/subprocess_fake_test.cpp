// The per-request worker against the fault-injecting fake script.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_log_capture.h"
#include "inference/python_interpreter.h"
#include "inference/route_metrics.h"
#include "inference/subprocess_worker.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using std::chrono::milliseconds;

// The content of the user message tells the fake script which fault to play, so each test differs
// mainly in that text. The environment names a file inside dir_, and env_ is declared after dir_,
// so it is destroyed before the folder.
class SubprocessFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VESMAR_PYTHON", test::test_python())
        .set("VESMAR_MLX_SCRIPT", (test::fake_workers_dir() / "fake_mlx_chat.py").string())
        .set("VESMAR_HF_ENDPOINT", "http://127.0.0.1:9")
        .set("FAKE_WORKER_PID_FILE", (dir_ / "pid").string());
    // Choose the interpreter now, so its import probe does not eat into the
    // time-outs under test.
    resolve_python_interpreter();
  }

  // The content doubles as the fake's command: "hello there" comes back as an echo, while "exit:1"
  // makes the child end with code 1.
  static IpcChatInput input(std::string content) {
    IpcChatInput in;
    in.messages = {{"user", std::move(content), std::nullopt}};
    in.model_path = "/models/fake";
    in.max_tokens = 16;
    return in;
  }

  // The fake's process group (its pid) is gone.
  void expect_child_gone() {
    // std::stoi throws on text without a leading number, so an empty pid file fails the test
    // instead of passing as a child that is gone.
    const auto pid = std::stoi(test::read_file(dir_ / "pid"));
    // Polls for about 2 s (200 × 10 ms), because the group may vanish a moment after the call
    // under test has returned. The check below asks once more, so running out of tries is
    // reported.
    for (int i = 0; i < 200 && !test::process_group_gone(pid); ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(test::process_group_gone(pid)) << "worker process group " << pid << " still exists";
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST_F(SubprocessFakeTest, BlockingAnswersAndFailuresBecomeTheirTexts) {
  const struct {
    const char* content;
    bool ok;
    const char* expected;  // whole text, or the prefix of the error
  } cases[] = {
      {"hello there", true, "echo:hello there"},
      {"error:", false, "ipc_error|failed on purpose"},
      {"okstring", false, "ipc_error|unknown"},
      {"oknotext", false, "响应缺少 text"},
      {"badjson", false, "JSON 解析失败: "},
      {"eof", false, "JSON 解析失败: "},
      {"exit:1", false, "MLX IPC 子进程失败（退出码 Some(1)）"},
      {"kill", false, "MLX IPC 子进程失败（退出码 None）"},
      {"stderrflood:2", true, "echo:stderrflood:2"},
  };
  for (const auto& c : cases) {
    const auto r = subprocess_blocking_chat(input(c.content));
    // This must be fatal: the lines below read either the value or the error, whichever the case
    // promised.
    ASSERT_EQ(r.ok(), c.ok) << c.content << ": " << (r.ok() ? *r : r.error());
    if (c.ok) {
      EXPECT_EQ(*r, c.expected);
    } else {
      // With position 0, rfind can match only at the start, so 0 means the error begins with the
      // expected text; whatever follows it is not checked.
      EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << c.content << ": " << r.error();
    }
  }
}

TEST_F(SubprocessFakeTest, VisionCodeOfAFailedCallIsCountedOnce) {
  // The counter lives in process-wide metrics that other tests also raise, so only the difference
  // is compared.
  const auto before = mlx_route_metrics().worker_no_vlm_errors.load();
  const auto r = subprocess_blocking_chat(input("error:worker_no_vlm"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "worker_no_vlm|failed on purpose");
  EXPECT_EQ(mlx_route_metrics().worker_no_vlm_errors.load(), before + 1);
}

TEST_F(SubprocessFakeTest, OutputLimitIsExactly64MiB) {
  // 67108864 is 64 × 1024 × 1024. That many bytes still pass and one more fails, so the limit
  // itself is allowed.
  const auto exact = subprocess_blocking_chat(input("bytes:67108864"));
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(*exact, "end");
  const auto over = subprocess_blocking_chat(input("bytes:67108865"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "MLX IPC stdout 超过上限");
  expect_child_gone();
}

// Until its first bytes the child is loading its model, which the read
// time-out does not cut; once it has written, a silence past the read
// time-out ends it.
TEST_F(SubprocessFakeTest, ReadTimeoutLeavesNoChildBehind) {
  env_.set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "10");  // clamps to 1000
  const auto r = subprocess_blocking_chat(input("blanksleep:30"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ipc_read_timeout|stdout read timed out");
  expect_child_gone();
}

TEST_F(SubprocessFakeTest, MissingScriptFailsWithoutPlaceholder) {
  // Replaces the script path from SetUp with one that was not created. The call must fail and name
  // that path, not answer with a substitute text.
  env_.set("VESMAR_MLX_SCRIPT", (dir_ / "absent.py").string());
  const auto r = subprocess_blocking_chat(input("hello"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "未找到 MLX IPC 脚本: " + (dir_ / "absent.py").string() +
                           "（正式版不返回占位回复，请检查应用资源是否完整）");
}

TEST_F(SubprocessFakeTest, ChildGetsTheWorkerEnvironment) {
  const auto r = subprocess_blocking_chat(input("env"));
  ASSERT_TRUE(r.ok()) << r.error();
  // The fake answers with its environment as JSON text. VESMAR_HF_ENDPOINT from SetUp must arrive
  // under the name HF_ENDPOINT; the pool size is not set by the fixture.
  const auto env = nlohmann::json::parse(*r);
  EXPECT_EQ(env["HF_ENDPOINT"], "http://127.0.0.1:9");
  EXPECT_EQ(env["MLX_METAL_MEMORY_POOL_SIZE"], "0.9");
}

// The sink holds a pointer to this object, so the object must stay in place until the stream call
// is over. Returning true asks for more events; ReceiverGoneEndsTheStream shows what false does.
struct Collected {
  std::vector<ChatStreamEvent> events;
  ChatEventSink sink() {
    return [this](const ChatStreamEvent& e) {
      events.push_back(e);
      return true;
    };
  }
};

TEST_F(SubprocessFakeTest, StreamDeliversDeltasThenTheFinalEvent) {
  Collected c;
  const auto r = subprocess_stream_with_hard_timeout(input("one two three"), c.sink());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "echo:one two three");
  // Three deltas and the closing event. The pieces keep their blanks, as " two" shows, so joining
  // them unchanged gives the full text.
  ASSERT_EQ(c.events.size(), 4u);
  EXPECT_EQ(c.events[1].delta, " two");
  const auto& last = c.events.back();
  EXPECT_TRUE(last.done);
  EXPECT_EQ(last.finish_reason, "stop");
  EXPECT_EQ(last.generation_tps, 12.5);
  EXPECT_EQ(last.completion_tokens_est, 5u);
  // Only its presence is checked, since the value depends on timing.
  EXPECT_TRUE(last.first_token_ms);
}

TEST_F(SubprocessFakeTest, StreamEndingsAndTheirClosingEvents) {
  // Visible text decides most endings: "nodone" still succeeds with what it has, while a blank
  // delta counts as no text and gives an error. An exit code or an error sent by the worker closes
  // the stream with its own code.
  const struct {
    const char* content;
    bool ok;
    const char* result;
    const char* closing_code;  // code of the last event when it closes with an error, else ""
  } cases[] = {
      {"onlydone", false, "no_visible_content|stream completed without visible delta text", "no_visible_content"},
      {"blankdelta", false, "no_visible_content|stream completed without visible delta text", "no_visible_content"},
      {"exit:1", false, "Python 退出码 Some(1)", "python_exit"},
      {"nodone", true, "partial", ""},
      {"donedelta", true, "kept", ""},
      {"errdelta", false, "worker_no_vlm|no images", "worker_no_vlm"},
  };
  for (const auto& c : cases) {
    Collected col;
    const auto r = subprocess_stream_with_hard_timeout(input(c.content), col.sink());
    ASSERT_EQ(r.ok(), c.ok) << c.content;
    EXPECT_EQ(r.ok() ? *r : r.error(), c.result) << c.content;
    ASSERT_FALSE(col.events.empty()) << c.content;
    const auto& last = col.events.back();
    // An empty closing_code has '\0' as its first character, so rows with "" skip these checks.
    // error_code holds the short code, while error repeats the whole returned text, as in
    // "worker_no_vlm" and "worker_no_vlm|no images".
    if (*c.closing_code) {
      EXPECT_TRUE(last.done);
      EXPECT_EQ(last.error_code, c.closing_code) << c.content;
      EXPECT_EQ(last.error, c.result) << c.content;
    }
  }
}

TEST_F(SubprocessFakeTest, StreamHardTimeoutClosesTheStreamAndStopsTheChild) {
  env_.set("VESMAR_STREAM_HARD_TIMEOUT_MS", "1");  // clamps to 5000
  Collected c;
  const auto r = subprocess_stream_with_hard_timeout(input("sleep:60"), c.sink());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "stream_timeout|subprocess stream exceeded 5000ms");
  // The child sent nothing before the deadline, so the closing error is the only event.
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].error_code, "stream_timeout");
  expect_child_gone();
}

// A child that has written its whole answer and then takes long to exit
// (here far past the read time-out of 1 s) has its answer delivered as done
// on every per-request road; its late exit is only reaped.
TEST_F(SubprocessFakeTest, AnAnswerWholeBeforeASlowExitIsDelivered) {
  env_.set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "1000");
  const std::string expected = "echo:linger:60";
  {
    SCOPED_TRACE("blocking");
    const auto r = subprocess_blocking_chat(input("linger:60"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, expected);
    // All roads write the same pid file, so each child is checked before the next road starts
    // another.
    expect_child_gone();
  }
  {
    SCOPED_TRACE("event stream");
    Collected c;
    const auto r = subprocess_stream_with_hard_timeout(input("linger:60"), c.sink());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, expected);
    ASSERT_FALSE(c.events.empty());
    const auto& last = c.events.back();
    EXPECT_TRUE(last.done);
    // The message is built only when the check fails, so the optional is read only when it holds a
    // value.
    EXPECT_FALSE(last.error) << *last.error;
    EXPECT_EQ(last.finish_reason, "stop");
    expect_child_gone();
  }
  {
    SCOPED_TRACE("delta stream");
    std::string text;
    // This road returns just an optional error; the text arrives solely through the callback and
    // has to be gathered here.
    const auto error = subprocess_delta_stream(input("linger:60"), [&](const std::string& piece) {
      text += piece;
      return true;
    });
    EXPECT_FALSE(error) << *error;
    EXPECT_EQ(text, expected);
    expect_child_gone();
  }
}

// A child that exits with an error after its whole answer: the answer is
// delivered, and the failed exit is logged with the child's standard error.
TEST_F(SubprocessFakeTest, AFailedExitAfterAWholeAnswerIsDeliveredAndLogged) {
  // The capture has to exist before the call, or the warning would be missed.
  test::AppLogCapture log;
  const auto r = subprocess_blocking_chat(input("answerexit:3"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "echo:answerexit:3");
  std::vector<nlohmann::json> warned;
  for (const auto& line : log.take()) {
    // Other log lines may be captured too, so they are filtered by message before counting.
    if (line["fields"]["message"] == "blocking IPC: non-zero exit") warned.push_back(line["fields"]);
  }
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["code"], "Some(3)");
  EXPECT_EQ(warned[0]["stderr_preview"], "failed after the answer");
}

TEST_F(SubprocessFakeTest, ReceiverGoneEndsTheStream) {
  int calls = 0;
  // Refusing the first event must end everything: one call in total means that not even a closing
  // error event is offered to a receiver that has gone.
  const auto r = subprocess_stream_with_hard_timeout(input("a b c"), [&](const ChatStreamEvent&) {
    ++calls;
    return false;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "channel closed");
  EXPECT_EQ(calls, 1);
  expect_child_gone();
}

}  // namespace
}  // namespace norvix
