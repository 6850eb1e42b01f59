/*
 * Pins the text exchanged with the inference worker and what is derived from it. Requests are
 * built from a chat input and a profile and compared as whole strings, so key order and omitted
 * keys count. Replies, stream lines and the answers to a cancel are parsed from literal JSON and
 * checked against the outcome each must give. The remaining tests cover error classification,
 * route counters, attachment logs, output previews and the events sent to the client. The route
 * counters are shared by the process, so their test compares differences; the others build their
 * own input.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "inference/chat_stream_event.h"
#include "inference/ipc_errors.h"
#include "inference/ipc_messages.h"
#include "inference/route_metrics.h"

namespace norvix {
namespace {

using nlohmann::json;

// The smallest valid input: one user message without files. Tests change single fields of it, so
// whatever else appears in the request text comes from that change.
IpcChatInput one_message_input() {
  IpcChatInput in;
  in.messages = {{"user", "hi", std::nullopt}};
  in.model_path = "/m";
  in.max_tokens = 8;
  return in;
}

// An unset model path is still written, as null, while unset options and an empty profile add no
// key. The streaming form differs only by "stream":true at the end.
TEST(IpcRequestTest, MinimalRequestHasExactlyTheThreeRequiredKeys) {
  auto in = one_message_input();
  in.model_path.reset();
  auto text = build_ipc_request(in, {});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"messages":[{"role":"user","content":"hi"}],"model_path":null,"max_tokens":8})");
  auto streamed = build_ipc_stream_request(in, {});
  ASSERT_TRUE(streamed.ok());
  EXPECT_EQ(*streamed, R"({"messages":[{"role":"user","content":"hi"}],"model_path":null,"max_tokens":8,"stream":true})");
}

// The keys follow the protocol's order, not the order of the fields set here: the three kv_ keys
// come before ui_lang, while max_kv_size, the thread count and the seed come last.
TEST(IpcRequestTest, FullRequestKeepsProtocolKeyOrder) {
  auto in = one_message_input();
  // The first part has no name and so gets no "name" key. The second has empty data, which is
  // still written.
  in.messages[0].files = std::vector<IpcFilePart>{{"image", "image/png", "QUJD", std::nullopt},
                                                  {"audio", "audio/wav", "", std::string("a.wav")}};
  in.ui_lang = "en";
  // The value must be written as 0.7. A float simply widened to double would print as
  // 0.699999988079071.
  in.options.temperature = 0.7f;
  in.options.top_p = 0.9f;
  // Empty stop strings are dropped one by one, which leaves just "END".
  in.options.stop = std::vector<std::string>{"", "END", ""};
  // The map orders its keys as text, so "100" is written before "20".
  in.options.logit_bias = std::map<std::string, double>{{"20", -1.5}, {"100", 2.0}};
  // JSON has no infinity. The key stays and its value becomes null, unlike an unset option, whose
  // key is missing.
  in.options.frequency_penalty = std::numeric_limits<float>::infinity();
  in.options.presence_penalty = 0.25f;
  EffectiveMlxProfile p;
  p.kv_bits = 4;
  p.kv_group_size = 64;
  // Zero is a set value and has to be written; only an unset optional is left out.
  p.quantized_kv_start = 0;
  p.max_kv_size = 4096;
  p.cpu_thread_count = 6;
  // The largest 64-bit unsigned value: a signed integer or a double on the way would change its
  // digits.
  p.random_seed = 18446744073709551615ull;
  auto text = build_ipc_request(in, p);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"messages":[{"role":"user","content":"hi","files":[{"kind":"image","mime":"image/png","data":"QUJD"},)"
            R"({"kind":"audio","mime":"audio/wav","data":"","name":"a.wav"}]}],"model_path":"/m","max_tokens":8,)"
            R"("kv_bits":4,"kv_group_size":64,"quantized_kv_start":0,"ui_lang":"en","temperature":0.7,"top_p":0.9,)"
            R"("stop":["END"],"logit_bias":{"100":2.0,"20":-1.5},"frequency_penalty":null,"presence_penalty":0.25,)"
            R"("max_kv_size":4096,"mlx_cpu_threads":6,"mlx_random_seed":18446744073709551615})");
}

// A stop list that is empty once its blank strings are dropped loses its key, and so does an empty
// bias map. An empty file list that is set stays as [], since it differs from a message without
// one.
TEST(IpcRequestTest, EmptyStopListsAndBiasAreLeftOut) {
  auto in = one_message_input();
  in.options.stop = std::vector<std::string>{"", ""};
  in.options.logit_bias = std::map<std::string, double>{};
  in.messages[0].files = std::vector<IpcFilePart>{};
  auto text = build_ipc_request(in, {});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"messages":[{"role":"user","content":"hi","files":[]}],"model_path":"/m","max_tokens":8})");
}

TEST(IpcRequestTest, InvalidUtf8IsAWriterError) {
  auto in = one_message_input();
  // The byte 0xFF cannot occur in UTF-8. The writer's failure has to come back as an error result
  // and not escape as an exception.
  in.messages[0].content = "\xFF";
  auto text = build_ipc_request(in, {});
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().find("UTF-8"), std::string::npos);
}

TEST(GenerationOptionsTest, ReadsObjectsAndArrays) {
  // Null counts as unset, and a key the parser does not know is ignored instead of refused.
  auto obj = parse_generation_options(json::parse(R"({"temperature":0.5,"topP":null,"stop":["x"],"other":1})"));
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(obj->temperature, 0.5f);
  EXPECT_FALSE(obj->top_p);
  EXPECT_EQ(obj->stop, (std::vector<std::string>{"x"}));
  // In the array form position decides: index 1 is top_p, 3 the bias map and 5 the presence
  // penalty. Null skips a position.
  auto arr = parse_generation_options(json::parse(R"([null,0.9,null,{"7":1.5},0.1,0.2])"));
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->top_p, 0.9f);
  EXPECT_EQ(arr->logit_bias->at("7"), 1.5);
  EXPECT_EQ(arr->presence_penalty, 0.2f);
  // A value of the wrong type refuses the whole object; it is not treated as unset.
  EXPECT_FALSE(parse_generation_options(json::parse(R"({"temperature":"hot"})")).ok());
}

TEST(IpcReplyTest, InterpretsReplies) {
  // Only the boolean true counts as success, so "ok":"true" is an error. Errors read as code, bar,
  // message, with ipc_error and unknown standing in for a part that is missing or not a string. A
  // success without text has its own message, and the text's outer blanks are kept.
  const struct {
    const char* reply;
    bool ok;
    const char* text_or_error;
  } cases[] = {
      {R"({"ok":true,"text":"  spaced  "})", true, "  spaced  "},
      {R"({"ok":true})", false, "响应缺少 text"},
      {R"({"ok":false})", false, "ipc_error|unknown"},
      {R"({"ok":"true","text":"x"})", false, "ipc_error|unknown"},
      {R"({"ok":false,"error":"boom","error_code":"worker_no_vlm"})", false, "worker_no_vlm|boom"},
      {R"({"ok":false,"error":7,"error_code":null})", false, "ipc_error|unknown"},
      {R"([1,2])", false, "ipc_error|unknown"},
  };
  for (const auto& c : cases) {
    const auto r = interpret_ipc_reply(json::parse(c.reply));
    EXPECT_EQ(r.ok, c.ok) << c.reply;
    EXPECT_EQ(r.ok ? r.text : r.error, c.text_or_error) << c.reply;
  }
}

TEST(IpcReplyTest, ReportsOnlyWhatAnOkReplyOrDoneLineCarriesWell) {
  // Zero is a real count and is reported. Values that do not fit are dropped without failing the
  // reply: -1, the string "3", 2.5, and 4294967296, one more than 32 bits hold. A failed reply
  // reports nothing, even where its fields are well formed.
  const struct {
    const char* line;
    std::optional<std::string> finish;
    std::optional<std::uint32_t> prompt;
    std::optional<std::uint32_t> completion;
  } cases[] = {
      {R"({"ok":true,"text":"a","finish_reason":"length","prompt_tokens":3,"completion_tokens":64})", "length", 3, 64},
      {R"({"done":true,"finish_reason":"stop","prompt_tokens":0,"completion_tokens":1})", "stop", 0, 1},
      {R"({"ok":true,"text":"a"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"done":true,"finish_reason":"tool_calls","prompt_tokens":-1,"completion_tokens":4294967296})",
       std::nullopt, std::nullopt, std::nullopt},
      {R"({"done":true,"finish_reason":7,"prompt_tokens":"3","completion_tokens":2.5})", std::nullopt, std::nullopt,
       std::nullopt},
      {R"({"ok":false,"error":"x","finish_reason":"stop","prompt_tokens":3})", std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto value = json::parse(c.line);
    // A new cell for each case, so a value reported by an earlier line cannot pass for one of this
    // line.
    IpcReportCell cell;
    // The "done" key marks a stream's last line; the other cases are single replies. Both readers
    // fill the same kind of cell, so the expectations below are shared.
    if (value.contains("done")) {
      interpret_stream_line(value, &cell);
    } else {
      interpret_ipc_reply(value, &cell);
    }
    const auto report = cell.get();
    EXPECT_EQ(report.finish_reason, c.finish);
    EXPECT_EQ(report.prompt_tokens, c.prompt);
    EXPECT_EQ(report.completion_tokens, c.completion);
  }
}

TEST(IpcStreamLineTest, PrecedenceIsErrorThenDoneThenDelta) {
  using K = IpcStreamLine::Kind;
  // The first two lines also carry a delta, which must lose to the error and to the end of the
  // stream. An empty delta, "done":false and a value that is not an object are ignored rather than
  // reported as errors.
  const std::pair<const char*, K> cases[] = {
      {R"({"ok":false,"delta":"x"})", K::Error},   {R"({"done":true,"delta":"x"})", K::Done},
      {R"({"delta":"x"})", K::Delta},              {R"({"delta":""})", K::Ignored},
      {R"({"ok":true,"done":false})", K::Ignored}, {R"("text")", K::Ignored},
  };
  for (const auto& [line, kind] : cases) EXPECT_EQ(interpret_stream_line(json::parse(line)).kind, kind) << line;
  const auto done = interpret_stream_line(json::parse(R"({"done":true,"finish_reason":"length","generation_tps":3.5})"));
  EXPECT_EQ(done.finish_reason, "length");
  EXPECT_EQ(done.generation_tps, 3.5);
}

// The lines read after the cancel of exchange "r1": only its cancelled answer,
// its success or its own error met before the cancel was read (both already
// on their way) answer the cancel; another error in its place does not, nor a
// terminal line of another exchange. A batch's answer, which names no
// exchange, answers only by its success.
TEST(CancelAnswerTest, OnlyTheCancelledAnswerOrASuccessEndsACancelledExchange) {
  using A = CancelAnswer;
  // The flag decides, not the code: error_code "cancelled" with "cancelled":false is not a
  // cancelled answer. Flags must be real booleans, so "before_cancel":"yes" counts as absent.
  // Progress, delta and "done":false lines are not terminal and leave the wait pending.
  const std::pair<const char*, A> cases[] = {
      {R"({"rid":"r1","ok":false,"error_code":"cancelled","cancelled":true})", A::Answered},
      {R"({"rid":"r1","done":true,"cancelled":true,"finish_reason":"stop"})", A::Answered},
      {R"({"rid":"r1","ok":true,"text":"late"})", A::Answered},
      {R"({"rid":"r1","done":true,"finish_reason":"stop"})", A::Answered},
      {R"({"rid":"r1","ok":true,"embeddings":[[0.5]]})", A::Answered},
      {R"({"rid":"r1","ok":false,"error_code":"mlx_vlm_runtime","error":"Cancelled: "})", A::NotCancelled},
      {R"({"rid":"r1","ok":false,"cancelled":false,"error_code":"cancelled"})", A::NotCancelled},
      {R"({"rid":"r1","ok":"yes"})", A::NotCancelled},
      {R"({"rid":"r1","ok":false,"error_code":"invalid_logit_bias","before_cancel":true})", A::Answered},
      {R"({"rid":"r1","ok":false,"error_code":"invalid_logit_bias","before_cancel":"yes"})", A::NotCancelled},
      {R"({"rid":"r2","ok":false,"error_code":"cancelled","cancelled":true})", A::OtherExchange},
      {R"({"ok":true,"text":"untagged"})", A::OtherExchange},
      {R"({"rid":"r1","progress":3})", A::Pending},
      {R"({"rid":"r1","delta":"x"})", A::Pending},
      {R"({"rid":"r1","done":false})", A::Pending},
  };
  for (const auto& [line, answer] : cases) EXPECT_EQ(cancel_answer_of(json::parse(line), "r1"), answer) << line;
  // Without an exchange id, before_cancel does not help: the same flag that answers for "r1" above
  // leaves a batch's error as NotCancelled.
  const std::pair<const char*, A> batch[] = {
      {R"({"ok":true,"results":[]})", A::Answered},
      {R"({"ok":false,"error_code":"worker_batch","before_cancel":true})", A::NotCancelled},
  };
  for (const auto& [line, answer] : batch) EXPECT_EQ(cancel_answer_of(json::parse(line), std::nullopt), answer) << line;
}

// The quick reader may decline a line but must never read one differently, because a line it takes
// does not go through the full parser.
TEST(IpcStreamLineTest, QuickDeltaLinesReadAsTheFullParserReadsThem) {
  // Lines the worker writes (compact, rid then delta, non-ASCII as is).
  const std::pair<std::string, std::string> taken[] = {
      {R"({"rid":"12","delta":"hello "})", "hello "},
      {R"({"rid":"1","delta":""})", ""},
      {R"({"rid":"1","delta":"a\"b\\c\/d\n\t\r\b\f"})", "a\"b\\c/d\n\t\r\b\f"},
      {R"({"rid":"1","delta":"\u0001x\u001F\u007f"})", std::string("\x01x\x1f\x7f")},
      {R"({"rid":"1","delta":"\u0000"})", std::string(1, '\0')},
      {R"({"rid":"7","delta":"你好 😀"})", "你好 😀"},
  };
  for (const auto& [line, delta] : taken) {
    const auto quick = quick_tagged_delta(line);
    ASSERT_TRUE(quick) << line;
    EXPECT_EQ(quick->delta, delta) << line;
    // The full parser is the reference: both the id and the decoded delta have to equal what it
    // reads.
    const auto full = json::parse(line);
    EXPECT_EQ(quick->rid, full["rid"].get<std::string>()) << line;
    EXPECT_EQ(quick->delta, full["delta"].get<std::string>()) << line;
  }
  // Everything else goes to the full parser, which answers it (or refuses it) as before.
  const std::string left[] = {
      R"({"rid": "1", "delta": "x"})",
      R"({"delta":"x","rid":"1"})",
      R"({"rid":"1","delta":"x","done":true})",
      R"({"rid":"1","delta":"x"} )",
      R"({"rid":"1","delta":"\u00e9"})",
      R"({"rid":"1","delta":"\u0080"})",
      R"({"rid":"1","delta":"\ud83d\ude00"})",
      R"({"rid":"1","delta":"\x"})",
      R"({"rid":"a\"b","delta":"x"})",
      R"({"rid":"1","delta":"unterminated})",
      R"({"rid":1,"delta":"x"})",
      std::string(R"({"rid":"1","delta":"a)") + "\n" + R"("})",
      std::string(R"({"rid":"1","delta":")") + "\xff" + R"("})",
      std::string(R"({"rid":"1","delta":")") + "\xed\xa0\x80" + R"("})",
      std::string(R"({"rid":")") + "\xc0\xaf" + R"(","delta":"x"})",
  };
  for (const auto& line : left) EXPECT_FALSE(quick_tagged_delta(line)) << line;
}

TEST(ErrorClassifierTest, ApplicationVersusProtocolFailures) {
  // False covers protocol failures as well as text that matches no rule, such as a plain message
  // or an empty string.
  const std::pair<const char*, bool> cases[] = {
      {"worker: path mismatch", true},
      {"ipc_read_timeout|worker gen read timed out", true},
      {"worker_desync|unexpected EOF on blocking response", false},
      {"worker gen JSON: bad", false},
      {"IPC JSON 行解析失败: x | y", false},
      {"plain message", false},
      {"", false},
      {"worker: not running|worker_desync", true},  // the first rule wins
  };
  for (const auto& [text, app] : cases) EXPECT_EQ(is_worker_application_error(text), app) << text;
}

TEST(RouteMetricsTest, CountsImagesAndVisionCodesExactly) {
  auto& m = mlx_route_metrics();
  // The counters belong to the process and may already have moved, so their values are read first
  // and only the differences are checked.
  const auto with = m.requests_with_images.load(), without = m.requests_without_images.load();
  EXPECT_FALSE(count_image_attachments({}));
  EXPECT_EQ(m.requests_without_images.load(), without + 1);
  EXPECT_EQ(last_route_mode(), "text_only");
  // Either the kind or the MIME type makes a part an image, in any letter case: "IMAGE" counts by
  // its kind, "file" by its Image/PNG type. The audio part does not count, which gives 2.
  std::vector<IpcChatMessage> msgs = {{"user", "a", std::vector<IpcFilePart>{{"IMAGE", "x", "", {}}, {"file", "Image/PNG", "", {}}, {"audio", "audio/wav", "", {}}}}};
  EXPECT_TRUE(count_image_attachments(msgs));
  EXPECT_EQ(m.requests_with_images.load(), with + 1);
  EXPECT_EQ(m.last_image_count.load(), 2u);
  EXPECT_EQ(last_route_mode(), "vision_chat");

  const auto vlm = m.worker_no_vlm_errors.load(), res = m.resident_no_images_errors.load();
  // Three of these calls name worker_no_vlm but only one may count, so that counter moves by 1.
  // The resident code adds 1 to its own counter.
  count_ipc_error_code("worker_no_vlm|no images");
  count_ipc_error_code("worker_no_vlm");
  count_vlm_error_code(" worker_no_vlm");
  count_vlm_error_code("resident_no_multimodal");
  EXPECT_EQ(m.worker_no_vlm_errors.load(), vlm + 1);
  EXPECT_EQ(m.resident_no_images_errors.load(), res + 1);
  EXPECT_FALSE(route_metrics_json().contains("lastFirstTokenMs"));
}

TEST(AttachmentLogTest, SummarisesTheLastUserMessageWithoutBodies) {
  // The message wanted is the second: the assistant's reply after it is skipped, and "User"
  // matches despite its capital. The first message's image must not leak into the result, or the
  // media check below would be true.
  std::vector<IpcChatMessage> msgs = {
      {"user", "old", std::vector<IpcFilePart>{{"image", "image/png", "AAAA", {}}}},
      {"User", "new", std::vector<IpcFilePart>{{"doc", "text/plain", "QUJDRA==", std::string(250, 'n')}}},
      {"assistant", "x", std::nullopt}};
  const auto parts = last_user_attachment_logs(msgs);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name->size(), 200u);
  // The estimate comes from the length alone: 8 base64 characters make 8 / 4 * 3 = 6 bytes. The
  // two padding characters are not subtracted, so it is an upper bound on the 4 bytes really
  // encoded.
  EXPECT_EQ(parts[0].decoded_est_bytes, 6u);
  EXPECT_FALSE(attachments_have_media(parts));
  const auto s = serialize_attachment_part_logs(parts);
  EXPECT_EQ(s.b64_chars, 8u);
  // The start of the payload must not appear in the log text; only sizes and descriptions may.
  EXPECT_EQ(s.json.find("QUJD"), std::string::npos);
  EXPECT_EQ(serialize_attachment_part_logs({}).json, "[]");
}

TEST(OutputTailPreviewTest, KeepsTheLast120CodePoints) {
  const std::string exact(120, 'a');
  // Outer blanks are trimmed before counting, so these 123 characters shrink to exactly 120 and
  // get no ellipsis.
  EXPECT_EQ(output_tail_preview("  " + exact + " "), exact);
  EXPECT_EQ(output_tail_preview("b" + exact), "…" + exact);
  std::string cjk;
  for (int i = 0; i < 121; ++i) cjk += "你";
  // Each character here takes three bytes. Of 121, the last 120 are kept and the ellipsis makes
  // 121 code points; a cut counted in bytes would keep fewer and could split a character.
  EXPECT_EQ(count_code_points(output_tail_preview(cjk)), 121u);
}

TEST(ChatStreamEventTest, FinalEventCarriesEstimatesAndOmitsUnsetMembers) {
  const auto start = std::chrono::steady_clock::now();
  // Eight letters are estimated as 2 tokens. Added to UINT32_MAX - 1 that passes the 32-bit range
  // by one and would wrap to 0, so the total has to stop at UINT32_MAX.
  const auto e = final_stream_event("abcdefgh", UINT32_MAX - 1, 16, start, std::nullopt, {"length", 2.5});
  const auto j = chat_stream_event_json(e);
  EXPECT_EQ(j["completionTokensEst"], 2);
  EXPECT_EQ(j["totalTokensEst"], UINT32_MAX);
  // No first-token time was given, so the key is missing altogether rather than null or 0.
  EXPECT_FALSE(j.contains("firstTokenMs"));
  EXPECT_FALSE(j.contains("delta"));
  EXPECT_EQ(j["finishReason"], "length");
  const auto err = chat_stream_event_json(stream_error_event("boom", "python_exit", 16, start));
  // The error event opens with "done", so it ends the stream for a reader just as a final event
  // does, and it carries no token estimates.
  EXPECT_EQ(err.begin().key(), "done");
  EXPECT_EQ(err["errorCode"], "python_exit");
  EXPECT_FALSE(err.contains("promptTokensEst"));
}

}  // namespace
}  // namespace norvix
