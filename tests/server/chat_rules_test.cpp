/*
 * These tests pin the rules that shape a chat answer before, during and after inference, by
 * calling the functions directly with no server running. The first group covers the input side:
 * which language the reply takes, how the instruction for it enters the message list, and the
 * limits read from environment variables. The second covers failures: the error text alone selects
 * status, message, code and whether a retry follows. The last checks the streamed form, where
 * chunks built as JSON serve as the reference for the faster event writer. Most tests walk a table
 * of rows, so a new rule usually means a new row.
 */
#include "server/chat_rules.h"

#include <gtest/gtest.h>

#include "server/chat_stream.h"
#include "server/error_response.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

TEST(ChatRulesTest, UiLanguageDecision) {
  test::ScopedEnv env;
  env.set("VESMAR_HTTP_FORCE_ZH", std::nullopt);
  const struct {
    // The value of the override variable: "0" beats a zh-CN header, " TRUE " counts despite its
    // blanks and capitals, and nullopt leaves the decision to the headers.
    std::optional<std::string> force;
    UiLanguageHeaders headers;
    // Chinese is the default: with no headers, or only languages such as fr-FR, the answer is
    // true. English must be named with a usable weight to win, so "en;q=0" and "en;q=abc" do not
    // count.
    bool zh;
  } cases[] = {
      {"0", {"zh-CN", std::nullopt, std::nullopt}, false},
      {" TRUE ", {"en-US", std::nullopt, std::nullopt}, true},
      {std::nullopt, {std::nullopt, std::nullopt, "fr-FR,en;q=0.8"}, false},
      {std::nullopt, {std::nullopt, std::nullopt, "fr-FR"}, true},
      {std::nullopt, {std::nullopt, "EN", "zh"}, false},
      {std::nullopt, {"de", std::nullopt, "en-GB"}, false},
      {std::nullopt, {std::nullopt, std::nullopt, std::nullopt}, true},
      // Accept-Language by its preference: weights first, then order, blanks allowed.
      {std::nullopt, {std::nullopt, std::nullopt, "fr, en;q=0.8"}, false},
      {std::nullopt, {std::nullopt, std::nullopt, "zh-CN,en;q=0.9"}, true},
      {std::nullopt, {std::nullopt, std::nullopt, " en-US ; q = 0.9 , zh ; q=0.95 "}, true},
      {std::nullopt, {std::nullopt, std::nullopt, "EN-gb;q=0.5, zh;q=0.5"}, false},
      {std::nullopt, {std::nullopt, std::nullopt, "en;q=0, zh;q=0"}, true},
      {std::nullopt, {std::nullopt, std::nullopt, "en;q=abc, zh;q=0.1"}, true},
      {std::nullopt, {std::nullopt, std::nullopt, "de, *;q=0.5"}, true},
      {std::nullopt, {std::nullopt, std::nullopt, "english"}, true},
      // X-UI-Lang wins over Accept-Language.
      {std::nullopt, {"zh", std::nullopt, "en"}, true},
  };
  // The override is set anew for each row, nullopt included, or the value of an earlier row would
  // decide the later ones.
  for (const auto& c : cases) {
    env.set("VESMAR_HTTP_FORCE_ZH", c.force);
    EXPECT_EQ(ui_language_is_zh(c.headers), c.zh)
        << c.force.value_or("-") << " " << c.headers.accept_language.value_or("-");
  }
}

// The role is matched whatever its case, as "System" shows, and the instruction joins the existing
// text after a blank line, so the list keeps its two messages.
TEST(ChatRulesTest, ZhInstructionGoesInFrontOfTheFirstSystemMessage) {
  std::vector<IpcChatMessage> with_system{{"System", "be brief", std::nullopt}, {"user", "hi", std::nullopt}};
  inject_zh_system_prompt(with_system);
  ASSERT_EQ(with_system.size(), 2u);
  EXPECT_EQ(with_system[0].content, std::string(kZhReplyInstruction) + "\n\nbe brief");
  // The size is in bytes, so a change to the instruction's wording that alters its length fails
  // here.
  EXPECT_EQ(kZhReplyInstruction.size(), 181u);

  // Only a system message in the first place is extended. Here it stands second, so a new message
  // goes in at index 0, the list grows from 2 to 3 and "x" stays a message of its own.
  std::vector<IpcChatMessage> system_second{{"user", "hi", std::nullopt}, {"system", "x", std::nullopt}};
  inject_zh_system_prompt(system_second);
  ASSERT_EQ(system_second.size(), 3u);
  EXPECT_EQ(system_second[0].content, kZhReplyInstruction);
}

// Out-of-range numbers are treated in two ways: a time-out of 0 falls back to the default of 900,
// while the retry settings are clamped, 7 retries to 2 and a backoff of 5 to 20. Text that is not
// a plain number gives the default, and for the time-out a leading blank is enough for that.
TEST(ChatRulesTest, RetrySettings) {
  test::ScopedEnv env;
  const struct {
    const char* name;
    std::optional<std::string> value;
    std::uint64_t (*read)();
    std::uint64_t expected;
  } cases[] = {
      {"VESMAR_CHAT_TIMEOUT_SECS", "0", [] { return chat_timeout_secs(); }, 900},
      {"VESMAR_CHAT_TIMEOUT_SECS", " 5", [] { return chat_timeout_secs(); }, 900},
      {"VESMAR_CHAT_TIMEOUT_SECS", "5", [] { return chat_timeout_secs(); }, 5},
      {"VESMAR_TIMEOUT_RETRY_MAX_RETRIES", "7", [] { return std::uint64_t{timeout_retry_max_retries()}; }, 2},
      {"VESMAR_TIMEOUT_RETRY_MAX_RETRIES", "x", [] { return std::uint64_t{timeout_retry_max_retries()}; }, 1},
      {"VESMAR_TIMEOUT_RETRY_INITIAL_BACKOFF_MS", "5", [] { return timeout_retry_initial_backoff_ms(); }, 20},
      {"VESMAR_TIMEOUT_RETRY_MAX_BACKOFF_MS", "100000", [] { return timeout_retry_max_backoff_ms(); }, 10000},
  };
  for (const auto& c : cases) {
    // The getters must read the environment on every call: the time-out is asked for three times
    // in this process and has to change from 900 to 5.
    env.set(c.name, c.value);
    EXPECT_EQ(c.read(), c.expected) << c.name << "=" << c.value.value_or("-");
  }
  EXPECT_EQ(clamp_chat_token_limit(10), 64u);
  EXPECT_EQ(clamp_chat_token_limit(100000), 8192u);
  EXPECT_EQ(clamp_chat_token_limit(1024), 1024u);
}

TEST(ChatRulesTest, InferenceErrorMapping) {
  const struct {
    std::string text;
    unsigned status;
    // Only the start of the message is compared, which tells whether the raw text is kept behind
    // "Inference failed: " or replaced by a fixed sentence.
    std::string message_prefix;
    std::optional<std::string> code;
  } cases[] = {
      // A worker's time-out is the server's: 504, coded by the text's own code when it has one.
      {"ipc_read_timeout|read timed out", 504, "Inference failed: ipc_read_timeout|", "ipc_read_timeout"},
      {"worker_desync|read timed out", 504, "Inference failed: worker_desync|", "inference_timeout"},
      // Any other failure is 400 with the text's own code, else "inference_error".
      {"worker_load|no such model", 400, "Inference failed: worker_load|", "worker_load"},
      {"worker_desync|unexpected EOF before done", 400, "Inference failed: worker_desync|", "worker_desync"},
      {"Broken pipe", 400, "Inference failed: Broken pipe", "inference_error"},
      {"IPC JSON 行解析失败: bad | {x", 400, "Inference failed: IPC JSON", "inference_error"},
      {"Bad Code|x", 400, "Inference failed: Bad Code|", "inference_error"},
      {"missing_mlx_vlm|No module named mlx_vlm", 400, "mlx-vlm is required", "missing_mlx_vlm"},
      {"mlx_vlm_runtime|boom", 400, "VLM inference failed: ", "mlx_vlm_runtime"},
      {"worker_no_vlm|x", 400, "Current worker does not support image inputs", "worker_no_vlm"},
      {"engine queue full", 503, "Inference queue is full", "queue_full"},
      {"Memory Budget", 400, "Request exceeds inference memory budget", "memory_budget_exceeded"},
      {"rate limit hit", 429, "Rate limit exceeded", "rate_limit_exceeded"},
      {"Model Not Found here", 404, "Model Not Found here", "model_not_found"},
  };
  for (const auto& c : cases) {
    auto e = map_inference_error(c.text);
    EXPECT_EQ(error_status(e), c.status) << c.text;
    EXPECT_TRUE(e.message.starts_with(c.message_prefix)) << e.message;
    EXPECT_EQ(e.code, c.code) << c.text;
  }
  // Either the code before the bar or the wording, in any case, makes an error count as a
  // time-out.
  EXPECT_TRUE(is_timeout_like_error("queue_wait_timeout|x"));
  EXPECT_TRUE(is_timeout_like_error("Timed Out"));
  EXPECT_FALSE(is_timeout_like_error("worker_load|bad"));
  // A worker's read time-out is answered, never run again; other time-outs are retried.
  EXPECT_FALSE(retried_after_failure("ipc_read_timeout|worker gen read timed out"));
  // Both this text and the refused one above say "timed out", so the code before the bar decides,
  // not the wording.
  EXPECT_TRUE(retried_after_failure("ipc_connect_timeout|stdin write timed out"));
  EXPECT_TRUE(retried_after_failure("operation timed out"));
  EXPECT_FALSE(retried_after_failure("worker_load|bad"));
}

TEST(ChatRulesTest, ErrorBodiesCarryTheirNumbers) {
  EXPECT_EQ(error_status(wall_clock_timeout_error(5)), 504u);
  EXPECT_NE(wall_clock_timeout_error(5).message.find("limit of 5s"), std::string::npos);
  EXPECT_NE(queue_wait_timeout_error(1500).message.find("超过 1500ms"), std::string::npos);
  EXPECT_EQ(error_status(queue_full_error()), 503u);
  const auto id = random_completion_id("chatcmpl-");
  EXPECT_EQ(id.size(), 9u + 32u);
  // The search starts at index 9, just past "chatcmpl-", whose own letters are not all hex digits.
  // The 32 characters after it must be lowercase hex.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 9), std::string::npos);
  EXPECT_NE(id, random_completion_id("chatcmpl-"));
}

TEST(ChatStreamTest, ChunksAndStreamTokenEstimate) {
  auto role = chat_chunk_json("chatcmpl-1", "m", ChunkKind::Role).dump();
  // Both keys stay in the delta, with null for the one that has no value: content here, role in
  // the content chunk below.
  EXPECT_NE(role.find(R"("delta":{"role":"assistant","content":null},"finish_reason":null)"), std::string::npos);
  auto content = chat_chunk_json("chatcmpl-1", "m", ChunkKind::Content, "hi").dump();
  EXPECT_NE(content.find(R"("delta":{"role":null,"content":"hi"})"), std::string::npos);
  auto finish = chat_chunk_json("chatcmpl-1", "m", ChunkKind::Finish).dump();
  EXPECT_NE(finish.find(R"("finish_reason":"stop")"), std::string::npos);
  // Key order is part of the format: id, object, then created. A JSON type that sorts its keys
  // would put created first and fail.
  EXPECT_TRUE(finish.starts_with(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":)"));
  EXPECT_EQ(stream_completion_estimate(""), 1u);
  // The estimate counts bytes, not characters: four characters of 3 bytes each give 3. An empty
  // text still counts as 1.
  EXPECT_EQ(stream_completion_estimate("你好世界"), 3u);  // 12 bytes
}

TEST(ChatStreamTest, ContentEventsAreTheDumpedChunksByteForByte) {
  // Ids and model names with what JSON must escape, contents with what its
  // escaping and the invalid-UTF-8 replacement touch.
  const std::vector<std::pair<std::string, std::string>> streams = {
      {"chatcmpl-1", "m"},
      {"chatcmpl-\"q\"", R"(org/"content":""\x)"},
  };
  const std::vector<std::string> contents = {
      "hi", "", "line\nbreak\t\"quoted\" back\\slash", "你好", std::string("\x01\x1f", 2), "bad \xff\xfe byte",
      R"("content":"")",
  };
  // One writer serves 21 events, three times by seven contents, so nothing of one event may leak
  // into the next. The second model name and the last content both hold the text "content":"",
  // which would mislead a writer that looks for the place of the content by searching the finished
  // JSON.
  for (const auto& [id, model] : streams) {
    ContentEventWriter writer(id, model);
    // The same second comes twice and then moves on, so a writer that keeps text between events
    // must still renew the time.
    for (const std::uint64_t created : {1700000000ull, 1700000000ull, 1700000001ull}) {
      for (const auto& content : contents) {
        EXPECT_EQ(writer.event(content, created),
                  sse_data(dump_compact(chat_chunk_json_at(created, id, model, ChunkKind::Content, content))))
            << id << " / " << model << " / " << content;
      }
    }
  }
}

}  // namespace
}  // namespace norvix
