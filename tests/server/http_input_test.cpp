// Outside input that once brought the server or its workers down, sent over
// real HTTP to a server with the fake workers: bodies nested past any stack,
// secrets too long for a recursive scrubber, unchecked logit_bias maps, and
// image parts whose total is only known after reading them, numbers past
// what their fields hold and sampling numbers the sampler cannot honour.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "server/openai_compat.h"
#include "support/chat_harness.h"
#include "support/temp_dir.h"

namespace norvix::test {
namespace {

using nlohmann::json;

class HttpInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    images_ = new TempDir();
    server_ = new ChatServer({{"PRODUCTION_MODE", "1"},
                              {"VESMAR_HTTP_VLM", "1"},
                              {"VESMAR_HTTP_IMAGE_LOCAL_ROOT", images_->path().string()}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete images_;
    images_ = nullptr;
  }

  // The server still answers a plain chat after what a case sent.
  static void expect_alive() {
    auto reply = post_chat(server_->port(), server_->key(), chat_body("still here", false));
    EXPECT_EQ(reply.status, 200) << reply.body << server_->harness().log();
  }

  static ChatServer* server_;
  static TempDir* images_;
};

ChatServer* HttpInput::server_ = nullptr;
TempDir* HttpInput::images_ = nullptr;

// With a key the body reader refuses the depth; without one the body is never read.
TEST_F(HttpInput, DeeplyNestedBodyIsRefusedWithoutRecursion) {
  for (const std::size_t depth : {129, 100000}) {
    SCOPED_TRACE(depth);
    auto reply = http_request(server_->port(), "POST", "/v1/chat/completions", json_headers(server_->key()),
                              std::string(depth, '['));
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_NE(reply.body.find("nesting deeper than 128"), std::string::npos) << reply.body;
    reply = http_request(server_->port(), "POST", "/v1/chat/completions", json_headers(std::nullopt),
                         std::string(depth, '['));
    EXPECT_EQ(reply.status, 401) << reply.body;
  }
  expect_alive();
}

TEST_F(HttpInput, LongSecretInTheModelIsScrubbedFromTheError) {
  const std::string secret = "sk-" + std::string(100000, 'q');
  auto reply = post_chat(server_->port(), server_->key(), chat_body("hello", false, secret));
  EXPECT_EQ(reply.status, 404);
  const auto error = json::parse(reply.body)["error"];
  EXPECT_EQ(error["message"], "The model 'sk-***' does not exist");
  expect_alive();
}

TEST_F(HttpInput, BadLogitBiasIsRefusedBeforeAdmissionOnBothRoads) {
  const auto turns_before = probe(server_->port(), "/__test/usage")["recent"];
  json many = json::object();
  for (int i = 0; i < 100000; ++i) many[std::to_string(i)] = 1;
  const struct {
    const char* name;
    std::string bias;
  } cases[] = {
      {"word key", R"({"abc": 1})"},
      {"negative key", R"({"-1": 1})"},
      {"fraction key", R"({"1.5": 1})"},
      {"key past 32 bits", R"({"99999999999": 1})"},
      {"too many keys", many.dump()},
  };
  for (const auto& c : cases) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stream ? " streamed" : ""));
      std::string body = chat_body("hello", stream);
      body.pop_back();
      body += ",\"logit_bias\":" + c.bias + "}";
      auto reply = post_chat(server_->port(), server_->key(), body);
      EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 300);
      EXPECT_EQ(reply.header("content-type"), "application/json");
      const auto error = json::parse(reply.body)["error"];
      EXPECT_EQ(error["type"], "invalid_request_error");
      EXPECT_EQ(error["param"], "logit_bias");
    }
  }
  const auto usage = probe(server_->port(), "/__test/usage");
  EXPECT_EQ(usage["open"], 0);
  EXPECT_EQ(usage["recent"], turns_before) << "a refused request opened a usage turn";

  // The largest map allowed passes on to the worker.
  json allowed = json::object();
  for (std::size_t i = 0; i < kMaxLogitBiasEntries; ++i) allowed[std::to_string(i)] = -1.5;
  auto body = json::parse(chat_body("biased", false));
  body["logit_bias"] = allowed;
  auto reply = post_chat(server_->port(), server_->key(), body.dump());
  EXPECT_EQ(reply.status, 200) << reply.body;
}

// A number its field cannot hold (a 32-bit float past its range, an integer
// past 32 bits or below zero) is refused by the body reader on both roads,
// like any other body that does not fit its record.
TEST_F(HttpInput, NumbersPastTheirFieldsRangeAreRefused) {
  const struct {
    const char* field;
    json value;
    const char* reason;
  } cases[] = {
      {"temperature", 1e300, "temperature: invalid value: floating point `1e+300`, expected f32"},
      {"top_p", -1e300, "top_p: invalid value: floating point `-1e+300`, expected f32"},
      {"frequency_penalty", 3.5e38, "frequency_penalty: invalid value: floating point `3.5e+38`, expected f32"},
      {"presence_penalty", -1e39, "presence_penalty: invalid value: floating point `-1e+39`, expected f32"},
      {"max_tokens", 4294967296ULL, "max_tokens: invalid value: integer `4294967296`, expected u32"},
      {"max_tokens", -1, "max_tokens: invalid value: integer `-1`, expected u32"},
  };
  for (const std::string path : {"/v1/chat/completions", "/v1/completions"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path + " " + c.field + " " + c.value.dump());
      json body = path == "/v1/completions" ? json{{"model", kServedModel}, {"prompt", "hello"}}
                                            : json::parse(chat_body("hello", false));
      body[c.field] = c.value;
      const auto reply = http_request(server_->port(), "POST", path, json_headers(server_->key()), body.dump());
      EXPECT_EQ(reply.status, 422) << reply.body.substr(0, 300);
      EXPECT_NE(reply.body.find(c.reason), std::string::npos) << reply.body.substr(0, 300);
    }
  }
  // The largest float, as most languages print it, passes and so does every
  // decimal that rounds to it; from half-way to the next power of two on,
  // none does.
  const struct {
    const char* text;
    int status;
  } boundary[] = {
      {"3.4028235e38", 200},
      {"-3.4028235e38", 200},
      {"3.40282356e38", 200},
      {"3.4028235677973e38", 200},
      {"3.4028236e38", 422},
      {"340282356779733661637539395458142568448", 422},
  };
  for (const std::string path : {"/v1/chat/completions", "/v1/completions"}) {
    for (const auto& c : boundary) {
      SCOPED_TRACE(path + " " + c.text);
      std::string body = path == "/v1/completions" ? json{{"model", kServedModel}, {"prompt", "warm"}}.dump()
                                                   : chat_body("warm", false);
      body.pop_back();
      body += std::string(",\"frequency_penalty\":") + c.text + "}";
      const auto reply = http_request(server_->port(), "POST", path, json_headers(server_->key()), body);
      EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 300);
    }
  }
}

// `max_completion_tokens` is read by one rule whatever else is sent: a value
// it cannot hold is the reader's 422 with the same text alone and beside a
// `max_tokens` (which wins when both fit), on both roads.
TEST_F(HttpInput, MaxCompletionTokensIsCheckedBesideMaxTokens) {
  const struct {
    json value;
    const char* reason;  // empty: served
  } cases[] = {
      {json::object(), "max_completion_tokens: invalid type: object, expected u32"},
      {"x", "max_completion_tokens: invalid type: string, expected u32"},
      {json::array({1}), "max_completion_tokens: invalid type: array, expected u32"},
      {-1, "max_completion_tokens: invalid value: integer `-1`, expected u32"},
      {4294967296ULL, "max_completion_tokens: invalid value: integer `4294967296`, expected u32"},
      {4294967295ULL, ""},
      {70, ""},
  };
  for (const std::string path : {"/v1/chat/completions", "/v1/completions"}) {
    for (const auto& c : cases) {
      for (const bool with_max_tokens : {false, true}) {
        SCOPED_TRACE(path + " " + c.value.dump() + (with_max_tokens ? " with max_tokens" : " alone"));
        json body = path == "/v1/completions" ? json{{"model", kServedModel}, {"prompt", "hello"}}
                                              : json::parse(chat_body("hello", false));
        body["max_completion_tokens"] = c.value;
        if (with_max_tokens) body["max_tokens"] = 64;
        const auto reply = http_request(server_->port(), "POST", path, json_headers(server_->key()), body.dump());
        if (*c.reason == '\0') {
          EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
          continue;
        }
        EXPECT_EQ(reply.status, 422) << reply.body.substr(0, 300);
        EXPECT_NE(reply.body.find(c.reason), std::string::npos) << reply.body.substr(0, 300);
      }
    }
  }
}

// A temperature outside 0..2 or a top_p outside 0..1 is refused with a 400
// naming the field on both roads, streamed or not, before any usage turn; the
// ends of each range pass. The number is checked as sent: one just past an end
// is refused although its 32-bit float rounds onto that end.
TEST_F(HttpInput, SamplingNumbersOutsideTheirRangeAreRefused) {
  const auto turns_before = probe(server_->port(), "/__test/usage")["recent"];
  const struct {
    const char* field;
    const char* value;  // as the client writes it
    const char* message;  // nullptr: answered
  } cases[] = {
      {"temperature", "-1", "temperature must be between 0 and 2, got -1"},
      {"temperature", "2.01", "temperature must be between 0 and 2, got 2.01"},
      {"temperature", "2.0000001", "temperature must be between 0 and 2, got 2.0000001"},
      {"temperature", "18446744073709551616", "temperature must be between 0 and 2, got 18446744073709551616"},
      {"temperature", "3.4028235e38", "temperature must be between 0 and 2, got 3.4028235e+38"},
      {"top_p", "-1", "top_p must be between 0 and 1, got -1"},
      {"top_p", "1.5", "top_p must be between 0 and 1, got 1.5"},
      {"top_p", "1.00000001", "top_p must be between 0 and 1, got 1.00000001"},
      {"temperature", "0", nullptr},
      {"temperature", "2", nullptr},
      {"top_p", "0", nullptr},
      {"top_p", "1", nullptr},
  };
  const auto body_for = [](const std::string& path, bool stream, const auto& c) {
    std::string body = path == "/v1/completions" ? json{{"model", kServedModel}, {"prompt", "hello"}}.dump()
                                                 : chat_body("hello", stream);
    body.pop_back();
    return body + ",\"" + c.field + "\":" + c.value + "}";
  };
  for (const std::string path : {"/v1/chat/completions", "/v1/completions"}) {
    for (const bool stream : {false, true}) {
      if (stream && path == "/v1/completions") continue;
      for (const auto& c : cases) {
        if (c.message == nullptr) continue;
        SCOPED_TRACE(path + (stream ? " streamed " : " ") + c.field + "=" + c.value);
        const auto reply =
            http_request(server_->port(), "POST", path, json_headers(server_->key()), body_for(path, stream, c));
        EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 300);
        EXPECT_EQ(reply.header("content-type"), "application/json");
        const auto error = json::parse(reply.body)["error"];
        EXPECT_EQ(error["type"], "invalid_request_error");
        EXPECT_EQ(error["param"], c.field);
        EXPECT_EQ(error["message"], c.message);
      }
    }
  }
  const auto usage = probe(server_->port(), "/__test/usage");
  EXPECT_EQ(usage["open"], 0);
  EXPECT_EQ(usage["recent"], turns_before) << "a refused request opened a usage turn";
  for (const std::string path : {"/v1/chat/completions", "/v1/completions"}) {
    for (const auto& c : cases) {
      if (c.message != nullptr) continue;
      SCOPED_TRACE(path + " " + c.field + "=" + c.value);
      const auto reply =
          http_request(server_->port(), "POST", path, json_headers(server_->key()), body_for(path, false, c));
      EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    }
  }
}

TEST_F(HttpInput, ImagePartsStopAtTheFirstOnePastTheAttachmentLimit) {
  // A sparse file just under 24 MiB: two copies stay within the 48 MiB limit, a third passes it.
  write_file(*images_ / "a.png", "");
  std::filesystem::resize_file(*images_ / "a.png", (24ull << 20) - 1024);
  auto request = [&](const std::vector<std::string>& urls) {
    json parts = json::array({{{"type", "text"}, {"text", "look"}}});
    for (const auto& url : urls) parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
    json body = {{"model", kServedModel}, {"messages", {{{"role", "user"}, {"content", parts}}}}};
    auto reply = post_chat(server_->port(), server_->key(), body.dump());
    EXPECT_EQ(reply.status, 400) << reply.body;
    return json::parse(reply.body)["error"];
  };
  // Forty parts: the third is refused by its size, and the missing file at
  // the end (which reading every part first would reach) is never looked at.
  std::vector<std::string> forty(40, "./a.png");
  forty.push_back("./missing.png");
  EXPECT_EQ(request(forty)["code"], "chat_payload_too_large");
  // Within the limit every part is read, so the missing one is reached.
  EXPECT_EQ(request({"./a.png", "./a.png", "./missing.png"})["code"], "invalid_image_input");
  expect_alive();
}

}  // namespace
}  // namespace norvix::test
