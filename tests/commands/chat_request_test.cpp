// What the desktop chat decides about a conversation before inference: the
// page's message records, the request limits at their edges, the media test,
// the output-token budget and the model key.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/chat_request.h"
#include "inference/mlx_profile.h"
#include "support/temp_dir.h"

namespace norvix::commands {
namespace {

using nlohmann::json;

// The tests call the chat request functions directly, with no dispatcher, store or engine behind
// them. Three small builders make the messages, and an attachment is sized by its count of Base64
// characters, so four characters stand for three decoded bytes. Most tests walk a table of rows
// and print the failing row's name or input, so a new edge case is one more row. The token budget
// test alone touches process-wide state, the environment and the profile cache, and it takes its
// cached profile out again at the end.
IpcFilePart file(std::string kind, std::string mime, std::size_t b64_chars) {
  return {std::move(kind), std::move(mime), std::string(b64_chars, 'A'), std::nullopt};
}
IpcChatMessage user(std::string content, std::optional<std::vector<IpcFilePart>> files = std::nullopt) {
  return {"user", std::move(content), std::move(files)};
}
IpcChatMessage assistant(std::string content) { return {"assistant", std::move(content), std::nullopt}; }

// The array form is positional: role, content, then files, and inside a file the kind, MIME type
// and data. The third entry's file stops after the data, so it has no name. An unknown member such
// as `extra` is ignored, and `files` may be missing or null with the same result.
TEST(ChatRequestTest, ReadsMessagesAsObjectsOrValueArraysAndRefusesMissingFields) {
  const json page = json::parse(R"([
    {"role": "user", "content": "hi", "extra": 1, "files": [{"kind": "image", "mime": "image/png", "data": "QUJD", "name": "a.png"}]},
    ["assistant", "hello"],
    ["User", "again", [["audio", "audio/wav", "AA"]]],
    {"role": "user", "content": "no files", "files": null}
  ])");
  const auto messages = read_chat_messages(page);
  ASSERT_TRUE(messages.ok()) << messages.error();
  ASSERT_EQ(messages->size(), 4u);
  EXPECT_EQ((*messages)[0].files->at(0).name, "a.png");
  // The data is still the Base64 text that was sent; reading does not decode it.
  EXPECT_EQ((*messages)[0].files->at(0).data, "QUJD");
  EXPECT_EQ((*messages)[1].role, "assistant");
  EXPECT_FALSE((*messages)[1].files);
  EXPECT_EQ((*messages)[2].role, "User");  // passed on unchanged
  EXPECT_EQ((*messages)[2].files->at(0).mime, "audio/wav");
  EXPECT_FALSE((*messages)[2].files->at(0).name);
  EXPECT_FALSE((*messages)[3].files);

  const struct {
    const char* page;
    const char* reason;
  } refused[] = {
      {R"([{"role": "user"}])", "missing field `content`"},
      {R"([{"role": "user", "content": 5}])", "invalid type: integer `5`, expected a string"},
      {R"([{"role": "user", "content": "x", "files": [{"kind": "image", "data": "AA"}]}])", "missing field `mime`"},
      {R"([["user"]])", "invalid length 1, expected struct ChatMessage with 2 elements"},
      {R"(["text"])", "invalid type: string, expected struct ChatMessage"},
  };
  // Each page is valid JSON, so the refusal comes from its shape. The whole text is compared, so
  // rewording a reason fails here too.
  for (const auto& c : refused) {
    const auto read = read_chat_messages(json::parse(c.page));
    ASSERT_FALSE(read.ok()) << c.page;
    EXPECT_EQ(read.error(), c.reason) << c.page;
  }
}

TEST(ChatRequestTest, LimitsPassAtTheirEdgesAndFailOneStepPast) {
  // Four Base64 characters make three bytes: 67,108,864 / 4 * 3 = 50,331,648, which is 48 * 1024 *
  // 1024.
  constexpr std::size_t k48MiBChars = 67'108'864;  // decodes to exactly 48 MiB
  constexpr std::size_t k52MiB = 54'525'952;
  const std::vector<IpcChatMessage> many(128, assistant("x"));
  // This list breaks two limits at once, the count and the attachment size. The expected refusal
  // names the count, which pins the order of the checks.
  std::vector<IpcChatMessage> too_many(129, assistant("x"));
  too_many.back() = user("big", std::vector{file("image", "image/png", k48MiBChars + 4)});
  struct Case {
    const char* name;
    std::vector<IpcChatMessage> messages;
    const char* refusal_start;  // null: accepted
  };
  // In the weighted rows, four Base64 characters add 3 bytes to k52MiB - 3 characters of content,
  // which lands exactly on the limit. The assistant's single `w` is then the one byte too much.
  // Refusals show whole MiB, so both figures in a message can read alike.
  const Case cases[] = {
      {"empty list", {}, nullptr},
      {"128 messages", many, nullptr},
      {"129 messages, attachments also too large", too_many, "Too many messages (129 > 128). Start a new chat"},
      {"attachment of exactly 48 MiB", {user("", std::vector{file("image", "image/png", k48MiBChars)})}, nullptr},
      {"one group of four more", {user("", std::vector{file("image", "image/png", k48MiBChars + 4)})},
       "Attachments too large (estimated decoded ~48 MiB > limit ~48 MiB)"},
      {"an earlier user message's attachment is not counted",
       {user("", std::vector{file("image", "image/png", k48MiBChars * 2)}), user("now")},
       nullptr},
      {"weighted exactly 52 MiB", {user(std::string(k52MiB - 3, 'w'), std::vector{file("doc", "text/plain", 4)})},
       nullptr},
      {"weighted one byte more", {assistant("w"), user(std::string(k52MiB - 3, 'w'), std::vector{file("doc", "text/plain", 4)})},
       "Prompt too large (weighted ~52 MiB > limit ~52 MiB)"},
  };
  for (const Case& c : cases) {
    const auto checked = estimate_and_check_chat_limits(c.messages);
    if (c.refusal_start == nullptr) {
      // GoogleTest evaluates the streamed text only when the check fails, so `error()` is not
      // called on an accepted result.
      EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error().kind(), AppError::Kind::InvalidArgument) << c.name;
    EXPECT_TRUE(checked.error().message().starts_with(c.refusal_start)) << c.name << ": " << checked.error().message();
  }
}

// The role `USER` makes the third message the last user message, so the 400 characters attached to
// the first are left out.
TEST(ChatRequestTest, PayloadCountsEveryContentButOnlyTheLastUserAttachments) {
  const std::vector<IpcChatMessage> messages = {
      user("ab", std::vector{file("image", "image/png", 400)}),
      assistant("cde"),
      {"USER", "f", std::vector{file("doc", "text/plain", 8), file("doc", "text/plain", 3)}},
  };
  const ChatPayloadSize size = estimate_chat_payload(messages);
  // Each file is estimated by itself: 8 characters give 6 bytes, and 3 characters, an incomplete
  // group, give 2.
  EXPECT_EQ(size.attachment_bytes, 6u + 2u);
  // Content adds 2 + 3 + 1 = 6 bytes from the three messages, on top of the 8 attachment bytes.
  EXPECT_EQ(size.weighted_bytes, 6u + 8u);
  EXPECT_EQ(last_user_file_count(messages), 2u);
  EXPECT_EQ(last_user_file_count({assistant("only")}), 0u);
}

TEST(ChatRequestTest, MediaIsJudgedOnTheLastUserMessageByKindOrMimeType) {
  struct Case {
    const char* name;
    std::vector<IpcChatMessage> messages;
    bool media;
  };
  // Kind or MIME type alone is enough: the `IMAGE` row has a neutral type and the `Audio/Wav` row
  // a neutral kind. The `imagery` row fails a bare prefix test on `image`.
  const Case cases[] = {
      {"no user message", {assistant("x")}, false},
      {"no files", {user("x")}, false},
      {"kind image in capitals, any MIME type", {user("x", std::vector{file("IMAGE", "application/x", 1)})}, true},
      {"other kind, audio MIME in any case", {user("x", std::vector{file("doc", "Audio/Wav", 1)})}, true},
      {"video kind", {user("x", std::vector{file("video", "", 1)})}, true},
      {"a document", {user("x", std::vector{file("doc", "text/plain", 1)})}, false},
      {"a MIME type that only starts with the word", {user("x", std::vector{file("doc", "imagery", 1)})}, false},
      {"role in capitals counts as user", {{"USER", "x", std::vector{file("image", "image/png", 1)}}}, true},
      {"media only on an earlier user message",
       {user("x", std::vector{file("image", "image/png", 1)}), assistant("y"), user("z")},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(last_user_message_has_media(c.messages), c.media) << c.name;
}

TEST(ChatRequestTest, TokenBudgetFollowsEnvironmentProfileOverrideFloorAndMode) {
  test::ScopedEnv env;
  cache_mlx_model_profile("org/profiled", MlxModelProfileStored{.max_tokens = 1000});
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> model;
    std::optional<std::uint32_t> override_tokens;
    std::optional<std::string> mode;
    std::uint32_t expected;
  };
  // The override wins over the profile, the profile over the environment, and 8192 is the
  // fallback; the mode then reshapes the result. `quick` caps 5000 at 384, while `deep` doubles
  // 3000 to 6000, lifts 300, whose double is only 600, to 1024, and stops 20000 at 8192.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 8192},
      {"0", std::nullopt, std::nullopt, std::nullopt, 64},
      {"many", std::nullopt, std::nullopt, std::nullopt, 8192},
      {" 500", std::nullopt, std::nullopt, std::nullopt, 8192},  // blanks do not parse
      {"500", std::nullopt, std::nullopt, std::nullopt, 500},
      {"500", "org/profiled", std::nullopt, std::nullopt, 1000},
      {"500", " org/profiled", std::nullopt, std::nullopt, 500},  // the profile key is not trimmed
      {"500", "org/profiled", 700, std::nullopt, 700},
      {std::nullopt, std::nullopt, 20000, "standard", 8192},
      {std::nullopt, std::nullopt, 10, "quick", 64},
      {std::nullopt, std::nullopt, 5000, "quick", 384},
      {std::nullopt, std::nullopt, 300, "deep", 1024},
      {std::nullopt, std::nullopt, 3000, "deep", 6000},
      {std::nullopt, std::nullopt, 20000, "deep", 8192},
      {std::nullopt, std::nullopt, 3000, "Deep", 3000},  // modes compare exactly
  };
  for (const Case& c : cases) {
    // Set again for each row, so a value from the row before cannot carry over.
    env.set("VESMAR_MAX_TOKENS", c.env);
    EXPECT_EQ(resolve_max_tokens(c.model, c.override_tokens, c.mode), c.expected)
        << c.env.value_or("unset") << " " << c.model.value_or("-") << " " << c.override_tokens.value_or(0) << " "
        << c.mode.value_or("-");
  }
  // The loop uses EXPECT and not ASSERT, so a failing row does not return early and this cleanup
  // still runs. A profile left behind could reach later tests in the same process.
  remove_cached_mlx_profile("org/profiled");
}

// `default` is compared after trimming, without regard to case and as a whole word, so `defaults`
// remains a real id.
TEST(ChatRequestTest, ModelKeyIsTheTrimmedIdUnlessBlankOrDefault) {
  const struct {
    std::optional<std::string> id;
    std::optional<std::string> key;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},      {"  ", std::nullopt},
      {"default", std::nullopt},    {" DeFault ", std::nullopt}, {" org/m ", "org/m"},
      {"defaults", "defaults"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_model_key(c.id), c.key) << c.id.value_or("absent");
}

}  // namespace
}  // namespace norvix::commands
