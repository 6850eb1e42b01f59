/*
 * Checks how an error's type and code become an HTTP status and a JSON body, and how secrets are
 * masked on the way out. Error details go through error_response, whose body is compared as text
 * or parsed again; successful results and plain bodies go through their own response builders.
 * Masking is tried both through a whole response, where PRODUCTION_MODE switches it, and directly
 * on very long texts.
 */
#include "server/error_response.h"

#include <gtest/gtest.h>

#include "server/log_sanitizer.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

TEST(ErrorResponse, StatusFollowsTypeThenCode) {
  struct Case {
    const char* type;
    std::optional<std::string> code;
    unsigned status;
  };
  // The code matters only under some types: invalid_request_error gives 404 with model_not_found
  // but 400 with invalid_dimensions or no code. An unknown type falls to 400, even when it spells
  // a code that would give 404, as the last row does.
  const Case cases[] = {
      {"authentication_error", std::nullopt, 401},
      {"permission_denied", "x", 403},
      {"rate_limit_error", std::nullopt, 429},
      {"quota_exceeded", std::nullopt, 429},
      {"timeout", "inference_timeout", 504},
      {"service_unavailable", "queue_full", 503},
      {"server_error", "store_failed", 500},
      {"invalid_request_error", "model_not_found", 404},
      {"invalid_request_error", "key_not_found", 404},
      {"invalid_request_error", "invalid_dimensions", 400},
      {"invalid_request_error", std::nullopt, 400},
      {"internal_error", "internal_error", 500},
      {"Timeout", std::nullopt, 400},  // exact, case-sensitive
      {"model_not_found", std::nullopt, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ErrorDetail e{"m", c.type, std::nullopt, c.code};
    EXPECT_EQ(error_status(e), c.status);
    EXPECT_EQ(error_response(e).status, c.status);
  }
}

// Compared as raw text because a parsed nlohmann::json object sorts its keys and would hide a
// changed order. An absent param or code must leave no key at all, not a null.
TEST(ErrorResponse, BodyKeepsFieldOrderAndLeavesOutAbsentMembers) {
  EXPECT_EQ(error_body_json(ErrorDetail{"bad", "invalid_request_error", std::nullopt, std::nullopt}),
            R"({"error":{"message":"bad","type":"invalid_request_error"}})");
  ErrorDetail full{"nope", "invalid_request_error", "backend", "invalid_backend"};
  EXPECT_EQ(error_body_json(full),
            R"({"error":{"message":"nope","type":"invalid_request_error","param":"backend","code":"invalid_backend"}})");
  auto res = error_response(full);
  EXPECT_EQ(res.header("content-type"), "application/json");
}

TEST(ErrorResponse, JsonResultsAndPlainTexts) {
  auto ok = json_result_into_response(JsonResult{nlohmann::json{{"ok", true}, {"b", 1}, {"a", "中"}}});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"a":"中","b":1,"ok":true})");
  auto err = json_result_into_response(JsonResult{permission_error("x")});
  EXPECT_EQ(err.status, 403u);
  auto text = plain_text_response(413, "too big");
  EXPECT_EQ(text.header("content-type"), "text/plain; charset=utf-8");
  auto typed = typed_body_response("image/png", "\x89PNG");
  EXPECT_EQ(typed.status, 200u);
  EXPECT_EQ(typed.header("content-type"), "image/png");
}

TEST(ErrorResponse, ScrubsSecretsOnlyInProductionMode) {
  const std::string key32 = "sk-0123456789abcdef0123456789abcdef";
  // The 19 characters after the short sk- are too few to be masked, while 32 are enough. The
  // lowercase "basic" stays, and the two spaces after Bearer shrink to one.
  const std::string message = "key " + key32 + " short sk-abcdefghij123456789 auth Bearer  tok.en-1_x basic Basic dXNlcjpw==";
  const std::string scrubbed = "key sk-*** short sk-abcdefghij123456789 auth Bearer *** basic Basic ***";
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{std::nullopt, false}, {"true", true}, {"1", true},      {"TRUE", false},
                        {" 1", false},         {"yes", false}, {"True", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    test::ScopedEnv env;
    // The expected mode changes between rows within one process, so the variable must be read on
    // each call, not cached.
    env.set("PRODUCTION_MODE", c.value);
    EXPECT_EQ(production_mode_enabled(), c.on);
    auto body = nlohmann::json::parse(error_response(ErrorDetail{message, "internal_error", std::nullopt, std::nullopt}).body);
    EXPECT_EQ(body["error"]["message"], c.on ? scrubbed : message);
    EXPECT_EQ(body["error"]["type"], "internal_error");
  }
}


TEST(ErrorResponse, ScrubbingLongTextsNeitherRecursesNorMisses) {
  // Texts of this length overflowed the stack of a recursive matcher.
  const std::size_t n = 100000;
  struct Case {
    std::string text;
    std::string scrubbed;
  };
  // The first three rows mask the whole run, and the tab after Bearer becomes a space. The last
  // two must stay unchanged: no token follows the spaces, and the long run of k never forms "sk-".
  const Case cases[] = {
      {"model sk-" + std::string(n, 'a') + " gone", "model sk-*** gone"},
      {"Bearer\t" + std::string(n, 'b'), "Bearer ***"},
      {"Basic " + std::string(n, '='), "Basic ***"},
      {"Bearer" + std::string(n, ' ') + "!", "Bearer" + std::string(n, ' ') + "!"},
      {std::string(n / 3, 's') + std::string(n / 3, 'k') + std::string(n / 3, '-'),
       std::string(n / 3, 's') + std::string(n / 3, 'k') + std::string(n / 3, '-')},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_secrets(c.text), c.scrubbed) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace norvix
