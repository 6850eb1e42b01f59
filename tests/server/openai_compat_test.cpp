/*
 * Checks the steps that take an OpenAI-style chat body from JSON to the plain messages and files a
 * model run needs. A body is first read into a `ChatCompletionRequest`; the compat functions then
 * edit that request in place or return an error, and `convert_messages` flattens its turns into
 * text, attachments and raw JSON, or answers one error instead. Smaller checks for limits, the
 * image switch, stop texts, model ids and `logit_bias` are called directly. Most tests are tables
 * of cases run through one loop, with no server started. The state they touch outside the process
 * memory is temporary folders and environment variables, set through `ScopedEnv`.
 */
#include "server/openai_compat.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "server/inference_limits.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using json = nlohmann::json;

// For bodies that must be accepted. A refusal is recorded as a failure but does not stop the test,
// which goes on with a default request, so later checks may fail as a consequence. Bodies that
// should be refused go to `chat_request_from_json` directly. The message asks `ok()` first because
// there is no error to read on success.
ChatCompletionRequest parse(const json& body) {
  auto r = chat_request_from_json(body);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : ChatCompletionRequest{};
}

// Needs content that is present and a plain string: `std::get` throws when the message holds a
// list of parts, and an absent content must not be dereferenced.
std::string text_of(const ChatMessage& m) { return std::get<std::string>(*m.content); }

// `max_tokens` wins when both length fields are given, so 7 and 5 read as 7; a null counts as
// absent and lets the 5 through, and with neither field the limit is 1024. `include_usage` is set
// by a JSON true alone: the string "yes", or a `stream_options` that is not an object, leaves it
// false without refusing the body.
TEST(ChatRequestReaderTest, MaxCompletionTokensAndIncludeUsage) {
  const json messages = {{{"role", "user"}, {"content", "hi"}}};
  const struct {
    json extra;
    std::uint32_t max_tokens;
    bool include_usage;
  } cases[] = {
      {json::object(), 1024, false},
      {{{"max_completion_tokens", 5}}, 5, false},
      {{{"max_tokens", 7}, {"max_completion_tokens", 5}}, 7, false},
      {{{"max_tokens", nullptr}, {"max_completion_tokens", 5}}, 5, false},
      {{{"stream_options", {{"include_usage", true}}}}, 1024, true},
      {{{"stream_options", {{"include_usage", false}}}}, 1024, false},
      {{{"stream_options", {{"include_usage", "yes"}}}}, 1024, false},
      {{{"stream_options", "include_usage"}}, 1024, false},
  };
  for (const auto& c : cases) {
    json body = {{"model", "m"}, {"messages", messages}, {"stream", true}};
    // Top-level keys from the case are added to a body built afresh in each round, so no field
    // leaks from one case into the next.
    body.update(c.extra);
    const auto r = parse(body);
    EXPECT_EQ(r.max_tokens, c.max_tokens) << c.extra;
    EXPECT_EQ(r.include_usage, c.include_usage) << c.extra;
  }
  // A negative count is refused rather than wrapped into a large unsigned number, and the error
  // names the field the client sent, not `max_tokens`.
  auto refused = chat_request_from_json({{"model", "m"}, {"messages", messages}, {"max_completion_tokens", -1}});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("max_completion_tokens"), std::string::npos) << refused.error();
}

// A body may be an object or a positional array. In the object form a null `stop` reads as absent,
// and missing fields take the defaults checked here.
TEST(ChatRequestReaderTest, ObjectArrayAndRefusals) {
  auto r = parse({{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stop", nullptr}});
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(r.max_tokens, 1024u);
  EXPECT_FLOAT_EQ(r.temperature, 0.7f);
  EXPECT_FALSE(r.stop);

  // The third position is read as `stream` and the fifth as `max_tokens`; the message is itself an
  // array of role and content. The explicit `json::array` calls matter: with bare braces, a list
  // holding the pair "user", "hi" would become an object with the key "user".
  auto arr = parse(json::array({"m", json::array({json::array({"user", "hi"})}), true, 1, 5}));
  EXPECT_TRUE(arr.stream);
  EXPECT_EQ(arr.max_tokens, 5u);
  EXPECT_EQ(text_of(arr.messages[0]), "hi");

  // Each text needs only to occur somewhere in the error. The last case is 2^32, one more than a
  // 32-bit unsigned field can hold, so it must be refused and not cut down to 0.
  const std::pair<json, std::string> refused[] = {
      {{{"model", "m"}}, "missing field `messages`"},
      {{{"model", "m"}, {"messages", {{{"role", "u"}, {"content", 5}}}}},
       "data did not match any variant of untagged enum ChatMessageContent"},
      {{{"model", "m"}, {"messages", json::array()}, {"stop", {1}}},
       "data did not match any variant of untagged enum StopSequence"},
      {{{"model", "m"}, {"messages", json::array()}, {"n", -1}}, "n: invalid value"},
      {{{"model", "m"}, {"messages", json::array()}, {"max_tokens", 4294967296ull}}, "max_tokens"},
  };
  for (const auto& [body, needle] : refused) {
    auto res = chat_request_from_json(body);
    ASSERT_FALSE(res.ok()) << body;
    EXPECT_NE(res.error().find(needle), std::string::npos) << res.error();
  }
}

// The text is trimmed and compared without regard to case. "strict" is another word for rejecting,
// while unknown or missing text falls back to Strip. The response format has no injecting mode, so
// "inject" is unknown there and gives Strip too.
TEST(ToolsCompatTest, ModesFromEnvironmentText) {
  EXPECT_EQ(parse_tools_compat_mode(std::nullopt), ToolsCompatMode::Strip);
  EXPECT_EQ(parse_tools_compat_mode("  Strip-Inject "), ToolsCompatMode::StripAndInject);
  EXPECT_EQ(parse_tools_compat_mode("STRICT"), ToolsCompatMode::Reject);
  EXPECT_EQ(parse_tools_compat_mode("bogus"), ToolsCompatMode::Strip);
  EXPECT_EQ(parse_response_format_compat_mode("reject"), ResponseFormatCompatMode::Reject);
  EXPECT_EQ(parse_response_format_compat_mode("inject"), ResponseFormatCompatMode::Strip);
}

TEST(ToolsCompatTest, StripRemovesEverythingTheModelWouldSee) {
  auto r = parse({{"model", "m"},
                  {"messages", {{{"role", "user"}, {"content", "hi"}}}},
                  {"tools", {{{"type", "function"}}, {{"type", "function"}}}},
                  {"tool_choice", "auto"},
                  {"functions", {{{"name", "f"}}}}});
  // A false result means no error. The two lists stay present but empty, which is why they can be
  // dereferenced below, while `tool_choice` is cleared. The message count stays at one, so this
  // mode adds no system turn.
  EXPECT_FALSE(apply_tools_compat(r, ToolsCompatMode::Strip));
  EXPECT_TRUE(r.tools->empty());
  EXPECT_TRUE(r.functions->empty());
  EXPECT_FALSE(r.tool_choice);
  ASSERT_EQ(r.messages.size(), 1u);
}

// An empty tool list with the choice "none" asks for nothing and passes. The third case carries
// both `tools` and `functions` and must report the tools message, which fixes the order of those
// two checks.
TEST(ToolsCompatTest, RejectChecksToolsThenChoiceThenFunctions) {
  struct Case {
    json extra;
    // Absent when the request must be accepted.
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {{{"tools", json::array()}, {"tool_choice", "none"}}, std::nullopt},
      {{{"tool_choice", {{"type", "function"}}}}, "tool_choice is not supported except the string \"none\""},
      {{{"tools", {{{"type", "x"}}}}, {"functions", {1}}}, "tools / function calling is not supported on this server"},
      {{{"functions", {1}}}, "functions (legacy) is not supported"},
  };
  for (const auto& c : cases) {
    json body = {{"model", "m"}, {"messages", json::array()}};
    body.update(c.extra);
    auto r = parse(body);
    auto err = apply_tools_compat(r, ToolsCompatMode::Reject);
    // Stops the test on a mismatch, so the expected message is known to be present wherever an
    // error is examined below.
    ASSERT_EQ(err.has_value(), c.message.has_value()) << body;
    if (err) {
      EXPECT_EQ(err->message, *c.message);
      EXPECT_EQ(error_status(*err), 400u);
    }
  }
}

TEST(ToolsCompatTest, InjectionPlacesDeclarationsInTheSystemTurn) {
  const json tools = {{{"type", "function"}, {"function", {{"name", "f"}}}, {"extra", 1}},
                      {{"type", "other"}}};
  // Only `type` and `function` survive, so the "extra" key is gone, and a tool without a
  // `function` keeps just its type. The keys stand in alphabetical order because `nlohmann::json`
  // sorts object keys.
  const std::string expected_json = R"([{"function":{"name":"f"},"type":"function"},{"type":"other"}])";

  // The role matches in any case, and the declarations go before the existing text with a blank
  // line between. The user turn has no content at all, which the reader accepts.
  auto with_text = parse({{"model", "m"}, {"tools", tools},
                          {"messages", {{{"role", "SYSTEM"}, {"content", "be nice"}}, {{"role", "user"}}}}});
  apply_tools_compat(with_text, ToolsCompatMode::StripAndInject);
  const std::string sys = text_of(with_text.messages[0]);
  EXPECT_TRUE(sys.starts_with("[Vesmar OpenAI tools compat]\n"));
  EXPECT_TRUE(sys.ends_with("Declared tools (JSON):\n" + expected_json + "\n\nbe nice")) << sys;

  // With no system turn to extend, a new one is put in front, so one message becomes two.
  auto without = parse({{"model", "m"}, {"tools", tools}, {"messages", {{{"role", "user"}, {"content", "q"}}}}});
  apply_tools_compat(without, ToolsCompatMode::StripAndInject);
  ASSERT_EQ(without.messages.size(), 2u);
  EXPECT_EQ(without.messages[0].role, "system");
  EXPECT_TRUE(text_of(without.messages[0]).ends_with(expected_json));

  // Content given as a list stays a list: the declarations become a text part of their own ahead
  // of "old", rather than being joined to it.
  auto parts = parse({{"model", "m"}, {"tools", tools},
                      {"messages", {{{"role", "system"}, {"content", {{{"type", "text"}, {"text", "old"}}}}}}}});
  apply_tools_compat(parts, ToolsCompatMode::StripAndInject);
  const auto& list = std::get<std::vector<json>>(*parts.messages[0].content);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["type"], "text");
  EXPECT_EQ(list[1]["text"], "old");
}

// The limit is 24000 bytes, and the marker is added on top of it. Text of exactly 24000 bytes is
// unchanged. In the second case the three-byte character starts at offset 23999 and would end past
// the limit, so it is dropped whole and 23999 bytes remain; cutting at 24000 would leave invalid
// UTF-8.
TEST(ToolsCompatTest, TruncationKeepsWholeCharacters) {
  EXPECT_EQ(truncate_compat_json(std::string(24000, 'a')), std::string(24000, 'a'));
  std::string straddling = std::string(23999, 'a') + "中" + std::string(10, 'b');
  EXPECT_EQ(truncate_compat_json(straddling), std::string(23999, 'a') + "\n...[truncated]");
  EXPECT_EQ(truncate_compat_json(std::string(30000, 'x')), std::string(24000, 'x') + "\n...[truncated]");
}

// Strip removes exactly the formats that Reject refuses. Of these cases that is only
// `json_object`; a "text" type, an object without a type and a bare string are left in place by
// one mode and accepted by the other.
TEST(ResponseFormatCompatTest, StripAndReject) {
  const std::pair<json, bool> cases[] = {
      {{{"type", "json_object"}}, true}, {{{"type", "text"}}, false}, {{{"schema", 1}}, false}, {"x", false}};
  for (const auto& [format, refused] : cases) {
    auto r = parse({{"model", "m"}, {"messages", json::array()}, {"response_format", format}});
    // Strip edits its argument, so it works on a copy and Reject still sees the format as it was
    // sent.
    auto strip = r;
    EXPECT_FALSE(apply_response_format_compat(strip, ResponseFormatCompatMode::Strip));
    EXPECT_EQ(strip.response_format.has_value(), !refused);
    auto err = apply_response_format_compat(r, ResponseFormatCompatMode::Reject);
    EXPECT_EQ(err.has_value(), refused) << format;
  }
}

// The reader's default of 1 passes. The values 0 and 2 are set on the request itself, so this
// tests the check apart from the reader.
TEST(CheckNTest, OnlyOneChoice) {
  auto r = parse({{"model", "m"}, {"messages", json::array()}});
  EXPECT_FALSE(check_n(r));
  r.n = 0;
  EXPECT_EQ(check_n(r)->message, "n must be >= 1");
  r.n = 2;
  EXPECT_EQ(check_n(r)->message, "Only n=1 is supported (multiple chat completions are not implemented)");
}

// Text parts are joined by a newline, and the part of unknown type and the bare number 7 are
// skipped, giving "a\nb". An empty `tool_calls` list adds nothing, yet an empty `function_call`
// object is still written as {}. A tool turn of blanks is marked as empty, and a missing call id
// shows as "?".
TEST(ConvertMessagesTest, FlattensPartsAndAgentTurns) {
  auto r = parse({{"model", "m"},
                  {"messages",
                   {{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "x"}}, 7,
                                                    {{"type", "input_text"}, {"text", "b"}}}}},
                    {{"role", "Assistant"}, {"tool_calls", {{{"id", "c1"}}}}},
                    {{"role", "assistant"}, {"tool_calls", json::array()}, {"function_call", json::object()}},
                    {{"role", "tool"}, {"content", "   "}},
                    {{"role", "TOOL"}, {"tool_call_id", "c1"}, {"content", "42"}}}}});
  auto out = convert_messages(r.messages, false);
  ASSERT_TRUE(out.converted) << out.error->message;
  const auto& m = out.converted->messages;
  EXPECT_EQ(m[0].content, "a\nb");
  EXPECT_EQ(m[1].content, "[assistant tool_calls]\n[{\"id\":\"c1\"}]\n\n");
  EXPECT_EQ(m[2].content, "[assistant function_call]\n{}\n\n");
  EXPECT_EQ(m[3].content, "[tool result tool_call_id=?] (empty content)");
  EXPECT_EQ(m[4].content, "[tool result tool_call_id=c1]\n42");
  // `text_bytes` must count the flattened content, including the added labels, and not the content
  // as the client sent it.
  std::uint64_t bytes = 0;
  for (const auto& x : m) bytes += x.content.size();
  EXPECT_EQ(out.converted->text_bytes, bytes);
  // The raw form carries the flattened text as well, and keeps absent fields as explicit nulls.
  EXPECT_EQ(out.converted->raw_messages[0].dump(), R"({"content":"a\nb","name":null,"role":"user","tool_call_id":null})");
}

// A message's tool_calls may be any JSON value: an assistant's scalar or
// non-empty list or object is folded into its text, an empty one or null adds
// nothing, and other roles ignore it.
TEST(ConvertMessagesTest, ToolCallsOfAnyValue) {
  const struct {
    const char* role;
    json tool_calls;
    const char* content;
  } cases[] = {
      {"assistant", true, "[assistant tool_calls]\ntrue\n\nx"},
      {"assistant", 2.5, "[assistant tool_calls]\n2.5\n\nx"},
      {"assistant", "c1", "[assistant tool_calls]\n\"c1\"\n\nx"},
      {"ASSISTANT", {{"id", "c1"}}, "[assistant tool_calls]\n{\"id\":\"c1\"}\n\nx"},
      {"assistant", json::array({json::object()}), "[assistant tool_calls]\n[{}]\n\nx"},
      {"assistant", json::object(), "x"},
      {"assistant", json::array(), "x"},
      {"assistant", nullptr, "x"},
      {"user", {{"id", "c1"}}, "x"},
      {"system", "c1", "x"},
      {"tool", 7, "[tool result tool_call_id=?]\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + c.tool_calls.dump());
    // Read without `parse` so that a refusal ends the test here; the default request that `parse`
    // falls back to might have no message to look at below.
    auto r = chat_request_from_json(
        {{"model", "m"}, {"messages", {{{"role", c.role}, {"content", "x"}, {"tool_calls", c.tool_calls}}}}});
    ASSERT_TRUE(r.ok()) << r.error();
    auto out = convert_messages(r->messages, false);
    ASSERT_TRUE(out.converted) << out.error->message;
    EXPECT_EQ(out.converted->messages[0].content, c.content);
  }
}

// Wraps the part in a one-element content list of a single user turn. `images` is passed on as the
// switch for image input, and the result holds either `converted` or `error`.
ConvertResult convert_one_part(const json& part, bool images) {
  auto r = parse({{"model", "m"}, {"messages", {{{"role", "user"}, {"content", {part}}}}}});
  return convert_messages(r.messages, images);
}

// Audio and video are refused as a modality whatever the image switch says, while a well-formed
// image is refused only because the switch is off. With it on, a blank or missing image is a
// content error; a data URL that is not base64, has a non-image type or bad characters, and a
// remote address, are image errors.
TEST(ConvertMessagesTest, RefusalCodes) {
  const std::string png = "data:image/png;base64," + base64_encode("PNG");
  const struct {
    json part;
    bool images;
    std::string code;
  } cases[] = {
      {{{"type", "input_audio"}}, true, "unsupported_modality"},
      {{{"type", "video_url"}}, false, "unsupported_modality"},
      {{{"type", "image_url"}, {"image_url", {{"url", png}}}}, false, "multimodal_http_disabled"},
      {{{"type", "image_url"}, {"image_url", "  "}}, true, "invalid_message_content"},
      {{{"type", "input_image"}}, true, "invalid_message_content"},
      {{{"type", "image"}, {"image", "data:image/png,abc"}}, true, "invalid_image_input"},
      {{{"type", "image"}, {"image", "data:text/plain;base64,QQ=="}}, true, "invalid_image_input"},
      {{{"type", "image"}, {"image", "data:image/png;base64,@@@"}}, true, "invalid_image_input"},
      {{{"type", "image"}, {"image", "https://example.invalid/a.png"}}, true, "invalid_image_input"},
      {{{"type", "image"}, {"image", "ftp://x"}}, true, "invalid_image_input"},
  };
  for (const auto& c : cases) {
    auto out = convert_one_part(c.part, c.images);
    ASSERT_TRUE(out.error) << c.part;
    EXPECT_EQ(out.error->code, c.code) << c.part;
    EXPECT_EQ(out.error->param, "messages");
  }
}

// The data URL's prefix is matched in any case, but the type and payload are handed on as written.
// Twelve bytes encode to 16 characters without padding, so the size estimate is 16 * 3 / 4 = 12,
// worked out from the length of the encoded text. An empty type is taken as image/jpeg.
TEST(ConvertMessagesTest, DataUrlsKeepTheirPayload) {
  const std::string payload = base64_encode("0123456789ab");
  auto out = convert_one_part({{"type", "image_url"}, {"image_url", {{"url", "data:IMAGE/PNG;BASE64," + payload}}}}, true);
  ASSERT_TRUE(out.converted);
  const auto& file = out.converted->messages[0].files->at(0);
  EXPECT_EQ(file.mime, "IMAGE/PNG");
  EXPECT_EQ(file.data, payload);
  EXPECT_FALSE(file.name);
  EXPECT_EQ(out.converted->attachment_bytes, payload.size() * 3 / 4);
  EXPECT_TRUE(out.converted->has_images);
  EXPECT_EQ(out.converted->raw_messages[0]["content"].size(), 2u);

  auto jpeg = convert_one_part({{"type", "image"}, {"image", "data:;base64," + payload}}, true);
  ASSERT_TRUE(jpeg.converted);
  EXPECT_EQ(jpeg.converted->messages[0].files->at(0).mime, "image/jpeg");
}

TEST(ConvertMessagesTest, LocalImagesStayInsideTheRoot) {
  test::TempDir dir;
  test::write_file(dir / "root/pics/cat.PNG", "meow");
  test::write_file(dir / "root/empty.gif", "");
  test::write_file(dir / "secret.png", "secret");
  // The link lies inside the root but its target does not, so a check on the written path alone
  // would let it through. The target exists, which rules out a refusal merely for a missing file.
  std::filesystem::create_symlink(dir / "secret.png", dir / "root/link.png");
  std::filesystem::create_directories(dir / "root/folder.png");
  test::ScopedEnv env;
  // The blanks around the path must be trimmed before it is used as the root.
  env.set("VESMAR_HTTP_IMAGE_LOCAL_ROOT", " " + (dir / "root").string() + " ");

  // The type follows from the extension in any case, the name is the last path component only, and
  // the data is the file's bytes in base64.
  auto ok = convert_one_part({{"type", "image"}, {"image", "./pics/cat.PNG"}}, true);
  ASSERT_TRUE(ok.converted) << ok.error->message;
  const auto& file = ok.converted->messages[0].files->at(0);
  EXPECT_EQ(file.mime, "image/png");
  EXPECT_EQ(file.name, "cat.PNG");
  EXPECT_EQ(base64_decode(file.data), "meow");

  const std::pair<std::string, std::string> refused[] = {
      {"../secret.png", "local image path is outside VESMAR_HTTP_IMAGE_LOCAL_ROOT"},
      {"./pics/../../secret.png", "local image path is outside VESMAR_HTTP_IMAGE_LOCAL_ROOT"},
      {"./link.png", "local image path is outside VESMAR_HTTP_IMAGE_LOCAL_ROOT"},
      {"file://" + (dir / "secret.png").string(), "local image path is outside VESMAR_HTTP_IMAGE_LOCAL_ROOT"},
      {"./empty.gif", "local image file is empty"},
      {"./missing.png", "failed to resolve local image path: "},
      {"./folder.png", "failed to read local image: not a regular file"},
  };
  // Only the start of each message is compared, which leaves room for details after it, such as
  // the reason a path could not be resolved.
  for (const auto& [url, message] : refused) {
    auto out = convert_one_part({{"type", "image"}, {"image", url}}, true);
    ASSERT_TRUE(out.error) << url;
    EXPECT_TRUE(out.error->message.starts_with(message)) << url << ": " << out.error->message;
  }

  // Without a root the same existing picture is refused, so local paths work only when a root is
  // configured.
  env.set("VESMAR_HTTP_IMAGE_LOCAL_ROOT", std::nullopt);
  auto off = convert_one_part({{"type", "image"}, {"image", "./pics/cat.PNG"}}, true);
  EXPECT_EQ(off.error->message, "local image paths are disabled; set VESMAR_HTTP_IMAGE_LOCAL_ROOT to enable");
}

// Empty stop texts are dropped, and if none is left the result is absent; " x" keeps its blank
// because blanks can matter in a stop. A key with an empty list allows the model, while a filled
// list compares names exactly, so "A" does not cover "a". "default" counts in any case and with
// blanks around it, and other ids come back trimmed.
TEST(ChatRequestHelpersTest, StopsKeysAndDefaultIds) {
  EXPECT_FALSE(stop_sequences(StopSequence{std::string()}));
  EXPECT_EQ(stop_sequences(StopSequence{std::vector<std::string>{"", " x"}}), std::vector<std::string>{" x"});
  EXPECT_FALSE(stop_sequences(std::nullopt));
  EXPECT_TRUE(key_allows_model({}, "a"));
  EXPECT_FALSE(key_allows_model({"A"}, "a"));
  EXPECT_FALSE(model_id_unless_default("  DeFault "));
  EXPECT_EQ(model_id_unless_default(" org/m "), "org/m");
}

// The arguments are the message count, the weighted prompt bytes and the estimated attachment
// bytes. Each limit is inclusive: 128 messages, 52 MiB and 48 MiB together pass, and one more of
// any is refused. The third call exceeds both sizes and must name the attachments, so that check
// comes before the prompt's.
TEST(ChatRequestLimitsTest, CheckedInOrder) {
  EXPECT_FALSE(check_chat_request_limits(128, 52ull << 20, 48ull << 20));
  EXPECT_TRUE(check_chat_request_limits(129, 0, 0)->starts_with("Too many messages (129 > 128)"));
  EXPECT_TRUE(check_chat_request_limits(1, 1ull << 40, (48ull << 20) + 1)->starts_with("Attachments too large (estimated decoded ~48 MiB"));
  EXPECT_TRUE(check_chat_request_limits(1, (52ull << 20) + 1, 0)->starts_with("Prompt too large (weighted ~52 MiB"));
}

TEST(ImageInputSwitchTest, EnvironmentOrHeader) {
  test::ScopedEnv env;
  // Cleared first, so that a value set in the shell running the tests cannot decide the header
  // cases.
  env.set("VESMAR_HTTP_VLM", std::nullopt);
  EXPECT_FALSE(image_input_enabled(std::nullopt));
  EXPECT_TRUE(image_input_enabled(" ON "));
  EXPECT_FALSE(image_input_enabled("2"));
  env.set("VESMAR_HTTP_VLM", "Yes");
  EXPECT_TRUE(image_input_enabled(std::nullopt));
}


// A logit_bias id must name a token: below the rows the config names and
// within the tokenizer's table, which many checkpoints leave short of them.
TEST(CheckLogitBiasTest, IdsStayWithinTheConfigAndTheTokenizer) {
  // Entries "t0" to "t28" with the ids 0 to 28, so this vocabulary alone allows 29.
  std::string object_vocab = "{";
  for (int i = 0; i < 29; ++i) object_vocab += (i ? ",\"t" : "\"t") + std::to_string(i) + "\":" + std::to_string(i);
  object_vocab += "}";
  // Entries here carry a score and no id; a token's id is its position in the list, which again
  // gives 0 to 28.
  std::string unigram = "[";
  for (int i = 0; i < 29; ++i) unigram += (i ? ",[\"t" : "[\"t") + std::to_string(i) + "\",-1.5]";
  unigram += "]";
  // Id 3 falls inside the vocabulary and changes nothing. Id 32 is the highest, so the size
  // becomes 33, although 29 to 31 name no token.
  const std::string added = R"(,"added_tokens":[{"id":3,"content":"<s>"},{"id":32,"content":"<x>"}])";
  // The allowed size is the smaller of the config's rows and the tokenizer's highest id plus one:
  // 40 and 29 give 29, 20 and 29 give 20. When the tokenizer file is absent, broken or has an
  // empty vocabulary, the config's 40 stands alone. Ids found elsewhere, such as the 90 under
  // `merges` or the 99 under "x", must not count.
  const struct {
    const char* name;
    std::optional<std::string> tokenizer;  // tokenizer.json; none when absent
    std::uint64_t config_rows;
    std::optional<std::uint64_t> size;  // what the folder allows
  } cases[] = {
      {"padded past the tokenizer", R"({"model":{"type":"WordLevel","vocab":)" + object_vocab + "}}", 40, 29},
      {"added tokens past the vocabulary", R"({"model":{"vocab":)" + object_vocab + "}" + added + "}", 40, 33},
      {"a Unigram list", R"({"added_tokens":[],"model":{"type":"Unigram","vocab":)" + unigram + "}}", 40, 29},
      {"config smaller than the tokenizer", R"({"model":{"vocab":)" + object_vocab + "}}", 20, 20},
      {"no tokenizer.json", std::nullopt, 40, 40},
      {"tokenizer.json not JSON", "{\"model\":{\"vocab\":{\"a\":0", 40, 40},
      {"ids deeper than the vocabulary", R"({"model":{"vocab":{},"merges":[{"id":90}]},"x":{"id":99}})", 40, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps an earlier `tokenizer.json` from being found by the case
    // that has none.
    test::TempDir dir;
    test::write_file(dir.path() / "config.json", "{\"vocab_size\":" + std::to_string(c.config_rows) + "}");
    if (c.tokenizer) test::write_file(dir.path() / "tokenizer.json", *c.tokenizer);
    const auto check = [&](std::uint64_t id) {
      return check_logit_bias(std::map<std::string, double>{{std::to_string(id), 1.0}}, dir.path().string());
    };
    // Tests both sides of the edge: with a size of 29, id 28 is accepted and id 29 refused. The
    // first refused id equals the size, so the same number appears twice in the message.
    EXPECT_FALSE(check(*c.size - 1));
    const auto refused = check(*c.size);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, "invalid_logit_bias");
    EXPECT_EQ(refused->message, "logit_bias token id " + std::to_string(*c.size) +
                                    " is outside the model's vocabulary of " + std::to_string(*c.size) + " tokens");
  }
}

}  // namespace
}  // namespace norvix
