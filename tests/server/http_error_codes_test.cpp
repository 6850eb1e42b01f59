// Every error the server's own code answers is a JSON object with `message`,
// `type` and a non-empty `code`, and names the field it is about in `param`.
// Walked over every route and error class, on a server with the fake workers,
// keys enforced and the reject policies for tools and formats.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/chat_harness.h"

namespace norvix::test {
namespace {

using nlohmann::json;

// Sends one request per table row to a single ChatServer that lives for the whole suite, and
// compares the status and the error object that come back. make_key first creates three restricted
// keys over HTTP, two of which are used up before the table starts. Each row then names the key to
// send by an enum, and chat_with and completion_with build valid bodies that the row spoils in one
// place. Because all rows share the server and its keys, what an earlier request used up is still
// gone for the later ones.
class HttpErrorCodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Some rows depend on these settings. The first makes "mocktool" a known name without a model,
    // so chatting with it gives 400 model_not_loaded and not 404; the two reject policies turn
    // `tools` and `response_format` into 400 answers.
    server_ = new ChatServer({{"VESMAR_OPENAI_LIST_MOCK", "1"},
                              {"VESMAR_OPENAI_TOOLS", "reject"},
                              {"VESMAR_OPENAI_RESPONSE_FORMAT", "reject"}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A key made through the admin route with the full-access key.
  static std::pair<std::string, std::string> make_key(const json& body) {
    auto reply = http_request(server_->port(), "POST", "/api/v1/keys", json_headers(server_->key()), body.dump());
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in void functions. After a failure the code goes on, and a member missing from the
    // reply becomes an empty string.
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto made = json::parse(reply.body);
    return {made.value("key", ""), made.value("key_id", "")};
  }

  static ChatServer* server_;
};

ChatServer* HttpErrorCodes::server_ = nullptr;

// Builds a chat body that is valid by itself and lays `extra` over it: chat_with({{"n", 2}}) gives
// model, messages and n = 2. A member in `extra` with the same name as one in the body replaces
// it.
json chat_with(const json& extra, const std::string& model = kServedModel) {
  json body = {{"model", model}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  // A call such as chat_with({}) passes null, not an empty object, and update() throws on null.
  // The check makes that call mean "no changes".
  if (extra.is_object()) body.update(extra);
  return body;
}

json completion_with(const json& extra, const std::string& model = kServedModel) {
  json body = {{"model", model}, {"prompt", "hi"}};
  if (extra.is_object()) body.update(extra);
  return body;
}

TEST_F(HttpErrorCodes, EveryJsonErrorCarriesACodeAndNamesItsField) {
  // This key holds inference alone and allows a single model that the rows never ask for. A chat
  // with the served model therefore fails on the model, while loading a model or listing keys
  // fails on the permission. Its id is kept for the key update row.
  const auto [narrow, narrow_id] =
      make_key({{"name", "narrow"}, {"permissions", {"inference"}}, {"allowed_models", {"other/model"}}});
  const auto [rated, rated_id] = make_key({{"name", "rated"}, {"rate_limit", 1}});
  const auto [spent, spent_id] = make_key({{"name", "spent"}, {"quota_max_requests", 1}});
  // Uses up the one request each of these keys is allowed, so the table's request with the same
  // key is the second and gets 429. The rated row also counts on this first request still lying
  // within the rate window, so it belongs near the top of the table. Asserting 200 here shows that
  // the later refusal comes from the limit and not from a bad key.
  for (const auto& secret : {rated, spent}) {
    ASSERT_EQ(http_request(server_->port(), "GET", "/v1/models", json_headers(secret)).status, 200);
  }
  const std::string full = server_->key();

  enum class Key { None, Wrong, Full, Narrow, Rated, Spent };
  // Turns a row's key choice into the secret to send; nullopt stands for a request without a key.
  // A new Key value needs a case here, or it falls through to the last return and is sent as no
  // key.
  const auto secret_of = [&](Key k) -> std::optional<std::string> {
    switch (k) {
      case Key::None: return std::nullopt;
      case Key::Wrong: return std::string("sk-00000000000000000000000000000000");
      case Key::Full: return full;
      case Key::Narrow: return narrow;
      case Key::Rated: return rated;
      case Key::Spent: return spent;
    }
    // Reached only by a value that no case handles. An enum class can hold such values, so without
    // this line the lambda could run off its end.
    return std::nullopt;
  };
  // Each row changes one thing, so the expected code has one cause. Order matters little except
  // for the rated key, and a row that succeeded in creating or changing something would alter the
  // server for the rows after it. The length rows use 129 characters for a name and 257 for a
  // model entry and expect both to be refused.
  const struct {
    const char* what;
    const char* method;
    // A std::string, unlike the other text fields, because the key update row joins its path from
    // narrow_id at run time.
    std::string path;
    Key key;
    // nullopt sends no body at all, which is not the same as sending an empty object or JSON null.
    std::optional<json> body;
    int status;
    const char* type;
    const char* code;
    const char* param;  // nullptr: no param
  } cases[] = {
      {"no key", "POST", "/v1/chat/completions", Key::None, chat_with({}), 401, "authentication_error",
       "invalid_api_key", nullptr},
      {"unknown key", "POST", "/v1/chat/completions", Key::Wrong, chat_with({}), 401, "authentication_error",
       "invalid_api_key", nullptr},
      {"unknown key on the list", "GET", "/v1/models", Key::Wrong, std::nullopt, 401, "authentication_error",
       "invalid_api_key", nullptr},
      {"no key on embeddings", "POST", "/v1/embeddings", Key::None, json{{"model", "m"}, {"input", "x"}}, 401,
       "authentication_error", "invalid_api_key", nullptr},
      {"no key on the key routes", "GET", "/api/v1/keys", Key::None, std::nullopt, 401, "authentication_error",
       "invalid_api_key", nullptr},
      {"model the key does not allow", "POST", "/v1/chat/completions", Key::Narrow, chat_with({}), 403,
       "permission_denied", "model_not_allowed", "model"},
      {"load without model management", "POST", "/v1/models/load", Key::Narrow, json{{"model", kServedModel}}, 403,
       "permission_denied", "insufficient_permissions", nullptr},
      {"key routes without key management", "GET", "/api/v1/keys", Key::Narrow, std::nullopt, 403,
       "permission_denied", "insufficient_permissions", nullptr},
      {"rate window full", "GET", "/v1/models", Key::Rated, std::nullopt, 429, "rate_limit_error",
       "rate_limit_exceeded", nullptr},
      {"quota spent", "GET", "/v1/models", Key::Spent, std::nullopt, 429, "quota_exceeded", "insufficient_quota",
       nullptr},
      {"chat n=2", "POST", "/v1/chat/completions", Key::Full, chat_with({{"n", 2}}), 400, "invalid_request_error",
       "unsupported_value", "n"},
      {"chat n=0", "POST", "/v1/chat/completions", Key::Full, chat_with({{"n", 0}}), 400, "invalid_request_error",
       "integer_below_min_value", "n"},
      {"completions n=2", "POST", "/v1/completions", Key::Full, completion_with({{"n", 2}}), 400,
       "invalid_request_error", "unsupported_value", "n"},
      {"temperature above", "POST", "/v1/chat/completions", Key::Full, chat_with({{"temperature", 3}}), 400,
       "invalid_request_error", "decimal_above_max_value", "temperature"},
      {"top_p below", "POST", "/v1/completions", Key::Full, completion_with({{"top_p", -0.5}}), 400,
       "invalid_request_error", "decimal_below_min_value", "top_p"},
      {"logit_bias key not a token id", "POST", "/v1/chat/completions", Key::Full,
       chat_with({{"logit_bias", {{"x", 1}}}}), 400, "invalid_request_error", "invalid_logit_bias", "logit_bias"},
      {"completions streamed", "POST", "/v1/completions", Key::Full, completion_with({{"stream", true}}), 400,
       "invalid_request_error", "unsupported_value", "stream"},
      {"tools under reject", "POST", "/v1/chat/completions", Key::Full,
       chat_with({{"tools", {{{"type", "function"}, {"function", {{"name", "f"}}}}}}}), 400, "invalid_request_error",
       "unsupported_parameter", "tools"},
      {"response_format under reject", "POST", "/v1/chat/completions", Key::Full,
       chat_with({{"response_format", {{"type", "json_object"}}}}), 400, "invalid_request_error", "unsupported_value",
       "response_format"},
      {"listing placeholder has no model", "POST", "/v1/chat/completions", Key::Full, chat_with({}, "mocktool"), 400,
       "invalid_request_error", "model_not_loaded", "model"},
      {"unknown model", "POST", "/v1/completions", Key::Full, completion_with({}, "no/such"), 404,
       "invalid_request_error", "model_not_found", "model"},
      {"unknown model by id", "GET", "/v1/models/no/such", Key::Full, std::nullopt, 404, "invalid_request_error",
       "model_not_found", "model"},
      {"load with a blank model", "POST", "/v1/models/load", Key::Full, json{{"model", "  "}}, 400,
       "invalid_request_error", "invalid_value", "model"},
      {"load an unknown model", "POST", "/v1/models/load", Key::Full, json{{"model", "no/such"}}, 400,
       "invalid_request_error", "unknown_model", "model"},
      {"unknown backend", "PUT", "/api/v1/runtime/inference-backend", Key::Full, json{{"backend", "x"}}, 400,
       "invalid_request_error", "invalid_backend", "backend"},
      {"embeddings encoding", "POST", "/v1/embeddings", Key::Full,
       json{{"model", "m"}, {"input", "x"}, {"encoding_format", "hex"}}, 400, "invalid_request_error",
       "invalid_encoding_format", "encoding_format"},
      {"key with a blank name", "POST", "/api/v1/keys", Key::Full, json{{"name", "  "}}, 400, "invalid_request_error",
       "invalid_value", "name"},
      {"key with a zero quota", "POST", "/api/v1/keys", Key::Full, json{{"name", "k"}, {"quota_max_requests", 0}}, 400,
       "invalid_request_error", "invalid_value", "quota_max_requests"},
      {"key with an unknown permission", "POST", "/api/v1/keys", Key::Full,
       json{{"name", "k"}, {"permissions", {"bogus"}}}, 400, "invalid_request_error", "invalid_value", "permissions"},
      {"key with a name too long", "POST", "/api/v1/keys", Key::Full, json{{"name", std::string(129, 'n')}}, 400,
       "invalid_request_error", "invalid_value", "name"},
      {"key with a blank model entry", "POST", "/api/v1/keys", Key::Full,
       json{{"name", "k"}, {"allowed_models", {" "}}}, 400, "invalid_request_error", "invalid_value", "allowed_models"},
      {"key with a model entry too long", "POST", "/api/v1/keys", Key::Full,
       json{{"name", "k"}, {"allowed_models", {"a", std::string(257, 'm')}}}, 400, "invalid_request_error",
       "invalid_value", "allowed_models"},
      {"key with a control character in a model entry", "POST", "/api/v1/keys", Key::Full,
       json{{"name", "k"}, {"allowed_models", {"org/\x1btiny"}}}, 400, "invalid_request_error", "invalid_value",
       "allowed_models"},
      {"key with a control character in its description", "POST", "/api/v1/keys", Key::Full,
       json{{"name", "k"}, {"description", "a\tb"}}, 400, "invalid_request_error", "invalid_value", "description"},
      {"key update with a zero quota", "PUT", "/api/v1/keys/" + narrow_id, Key::Full,
       json{{"quota_max_input_tokens", 0}}, 400, "invalid_request_error", "invalid_value", nullptr},
      {"unknown key id", "POST", "/api/v1/keys/nope/revoke", Key::Full, std::nullopt, 404, "invalid_request_error",
       "key_not_found", "key_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Kept in a named variable because the request takes a string_view into it; a view of the
    // temporary from dump() would dangle. For a row without a body the string is empty and is not
    // passed on.
    const std::string body = c.body ? c.body->dump() : std::string();
    const auto reply = http_request(server_->port(), c.method, c.path, json_headers(secret_of(c.key)),
                                    c.body ? std::optional<std::string_view>(body) : std::nullopt);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    // The last argument turns exceptions off, so a reply that is not JSON yields a discarded
    // value. is_object() is false for it, and the next line then reports the raw body instead of
    // an exception.
    const auto parsed = json::parse(reply.body, nullptr, false);
    // Fatal, since the lines below read from `error` and need it to exist. It ends the whole test,
    // so the remaining rows are not tried, whereas a mismatch in the EXPECT checks lets the loop
    // go on.
    ASSERT_TRUE(parsed.is_object() && parsed.contains("error")) << reply.body;
    const json& error = parsed["error"];
    // The order of the two tests matters: get<std::string>() throws on another type, and && skips
    // it when the message is not a string.
    EXPECT_TRUE(error["message"].is_string() && !error["message"].get<std::string>().empty()) << error;
    EXPECT_EQ(error.value("type", ""), c.type) << error;
    // A missing code reads as the empty string. As no row expects an empty code, this one
    // comparison covers a code that is absent, empty or wrong.
    EXPECT_EQ(error.value("code", ""), c.code) << error;
    if (c.param) {
      EXPECT_EQ(error.value("param", ""), c.param) << error;
    } else {
      // The member itself must be absent, so `"param": null` fails too. The zero quota shows the
      // difference between routes: creating a key names quota_max_requests, while the update row
      // for quota_max_input_tokens expects no param.
      EXPECT_FALSE(error.contains("param")) << error;
    }
  }
}

}  // namespace
}  // namespace norvix::test
