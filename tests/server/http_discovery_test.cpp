// The OpenAPI document and the discovery catalog as served over HTTP.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/run_tool.h"
#include "support/chat_harness.h"
#include "support/http_client.h"
#include "support/mlx_fixture.h"
#include "support/server_harness.h"
#include "support/temp_dir.h"

namespace norvix::test {
namespace {

// Checks what a running server publishes about itself against tables of expected values kept in
// the tests. Most tests send their requests to the one harness behind port(), and the test that
// needs a model list starts a ChatServer of its own. Bodies are examined in two ways: as raw text
// where member order, byte equality or a phrase matters, and parsed where structure and counts
// matter. The counts are exact, so adding a path, a schema or an endpoint to the server means
// changing the numbers here too.
class DiscoveryTest : public ::testing::Test {
 protected:
  static std::uint16_t port() { return shared_server_harness().port(); }
};

// Every object of the raw text has its members in ascending byte order and
// the text is compact: writing it again with sorted keys gives the same bytes.
bool keys_sorted_in_text(const std::string& text) { return nlohmann::json::parse(text).dump() == text; }

TEST_F(DiscoveryTest, OpenApiDocumentIsTheSameWhateverTheRequest) {
  auto plain = http_request(port(), "GET", "/openapi.json");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("content-type"), "application/json");
  EXPECT_TRUE(plain.header("x-request-id").has_value());
  // The second request differs in everything a handler could react to: a query with a valueless
  // `y`, a bad bearer key, another content type and a body on a GET. It must still get 200 rather
  // than 401, and the same bytes.
  auto odd = http_request(port(), "GET", "/openapi.json?x=1&y",
                          {{"Authorization", "Bearer sk-invalid"}, {"Content-Type", "text/plain"}}, "ignored body");
  EXPECT_EQ(odd.status, 200);
  EXPECT_EQ(odd.body, plain.body);
  EXPECT_TRUE(keys_sorted_in_text(plain.body));
  // rfind with start position 0 can match only at index 0, so this is a prefix test. "components"
  // has to be the first member because it sorts before "info", "openapi" and "paths".
  EXPECT_EQ(plain.body.rfind(R"({"components":{)", 0), 0u);
  // Sorted paths: "/openapi.json" first, then load < unload < {model_id}.
  const auto& b = plain.body;
  // The quotes and the colon are part of the search, so it finds the member itself and not a
  // mention of the path in some description.
  EXPECT_LT(b.find("\"/openapi.json\":"), b.find("\"/v1/chat/completions\":"));
  EXPECT_LT(b.find("\"/v1/models/load\":"), b.find("\"/v1/models/unload\":"));
  // In byte order `{` (0x7B) comes after every lowercase letter, so the templated path sorts
  // behind both "load" and "unload".
  EXPECT_LT(b.find("\"/v1/models/unload\":"), b.find("\"/v1/models/{model_id}\":"));
  EXPECT_EQ(http_request(port(), "POST", "/openapi.json").status, 405);
}

TEST_F(DiscoveryTest, OpenApiDocumentShape) {
  auto doc = nlohmann::json::parse(http_request(port(), "GET", "/openapi.json").body);
  EXPECT_EQ(doc.size(), 6u);
  EXPECT_EQ(doc["openapi"], "3.0.3");
  EXPECT_EQ(doc["info"]["version"], "1.0.6");
  const std::string description = doc["info"]["description"];
  EXPECT_NE(description.find("\n\n## OpenAI 兼容性（相对本服务实现）"), std::string::npos);
  EXPECT_NE(description.find("`GET /api/v1/server`"), std::string::npos);

  struct Op {
    const char* path;
    const char* method;
    const char* operation_id;
  };
  // One row for each documented path. The size check below makes the table complete in both
  // directions: a path added to the document without a row here fails just as a dropped one does.
  const Op ops[] = {
      {"/openapi.json", "get", "getOpenApi"},       {"/v1/models", "get", "listModels"},
      {"/v1/models/{model_id}", "get", "getModel"}, {"/v1/models/load", "post", "loadModel"},
      {"/v1/models/unload", "post", "unloadModel"}, {"/v1/chat/completions", "post", "createChatCompletion"},
      {"/v1/completions", "post", "createCompletion"}, {"/v1/embeddings", "post", "createEmbeddings"},
  };
  // The count has to come before the loop. `doc` is not const, so operator[] in the loop inserts a
  // null member for a path that is absent and would change the size being checked.
  EXPECT_EQ(doc["paths"].size(), std::size(ops));
  for (const auto& op : ops) {
    SCOPED_TRACE(op.operation_id);
    const auto& o = doc["paths"][op.path][op.method];
    EXPECT_EQ(o["operationId"], op.operation_id);
    EXPECT_TRUE(o["responses"]["200"].contains("description"));  // OpenAPI 3.0 requires one
    // Both sides are booleans, so the row for getOpenApi demands that `security` is absent and the
    // other seven demand that it is present. The std::string makes the comparison one of text, not
    // of pointers.
    EXPECT_EQ(o.contains("security"), std::string(op.operation_id) != "getOpenApi");
  }
  EXPECT_FALSE(doc["paths"]["/v1/models/unload"]["post"].contains("requestBody"));

  const auto& matrix = doc["x-vesmar-compatibility"];
  // The type is checked apart from the value because nlohmann compares numbers across types: 1.0
  // would equal 1 on the next line.
  EXPECT_TRUE(matrix["schema_version"].is_number_integer());
  EXPECT_EQ(matrix["schema_version"], 1);
  // Each JSON pointer steps through two levels, the route and then the list. The list must be
  // there and be empty, as null or an empty object does not equal an empty array.
  for (const char* empty : {"/post_v1_embeddings/ignored", "/get_v1_models/rejected_http_400", "/get_v1_models/ignored"}) {
    EXPECT_EQ(matrix[nlohmann::json::json_pointer(empty)], nlohmann::json::array()) << empty;
  }
  EXPECT_EQ(matrix["post_v1_chat_completions"]["implemented"].size(), 11u);
  EXPECT_EQ(matrix["post_v1_completions"]["implemented"].size(), 12u);
  EXPECT_EQ(matrix["post_v1_embeddings"]["implemented"][2], "encoding_format omit|float|base64");

  const auto& schemas = doc["components"]["schemas"];
  EXPECT_EQ(schemas.size(), 16u);
  // OpenAPI 3.0 allows a single `type` per schema and no list of types. A property that takes
  // several JSON shapes therefore leaves `type` out and has to explain itself in its description.
  for (const char* untyped : {"/ChatCompletionRequest/properties/stop", "/ChatCompletionRequest/properties/tool_choice",
                              "/ChatCompletionRequest/properties/response_format", "/CompletionRequest/properties/stop",
                              "/ChatMessage/properties/function_call"}) {
    const auto& p = schemas[nlohmann::json::json_pointer(untyped)];
    EXPECT_TRUE(p.contains("description")) << untyped;
    EXPECT_FALSE(p.contains("type")) << untyped;
  }
  EXPECT_EQ(schemas["ChatCompletionRequest"]["properties"]["stream"]["default"], false);
  EXPECT_EQ(schemas["ChatCompletionRequest"]["properties"]["n"]["default"], 1);
  EXPECT_EQ(schemas["ChatCompletionRequest"]["properties"]["max_tokens"]["default"], 1024);
}

// What a client meets beyond the OpenAI API is said in the operation it
// calls, where a client author reads: how to ask for English, the joined
// prompt list, the refused token ids, the ignored logprobs, the models list.
TEST_F(DiscoveryTest, OperationsSayWhatClientsMeet) {
  auto doc = nlohmann::json::parse(http_request(port(), "GET", "/openapi.json").body);
  const struct {
    const char* path;
    const char* method;
    std::vector<const char*> phrases;
  } cases[] = {
      {"/v1/chat/completions", "post",
       {"Simplified Chinese", "`X-UI-Lang: en`", "`Accept-Language`", "`logprobs` is ignored", "`data: [DONE]`",
        "`Retry-After`", "`memory_budget_exceeded`"}},
      {"/v1/completions", "post", {"joined", "Simplified Chinese", "`X-UI-Lang: en`", "`logprobs` is ignored"}},
      {"/v1/embeddings", "post",
       {"`unsupported_token_input`", "check_embedding_ctx_length=False", "not listed in `/v1/models`"}},
      {"/v1/models", "get", {"Embedding models are not listed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto& op = doc["paths"][c.path][c.method];
    // An absent operation shows up here as null, for which contains() is false. The ASSERT then
    // ends the test before the conversion to a string below could throw.
    ASSERT_TRUE(op.contains("description"));
    const std::string text = op["description"];
    for (const char* phrase : c.phrases) EXPECT_NE(text.find(phrase), std::string::npos) << phrase << "\n" << text;
  }
}

// The document's figures and claims are the server's: the embeddings and
// chat time-outs are the same in every build, embeddings never answer with
// placeholder vectors, there is no strict mode, and no "mock" model is
// listed unless VESMAR_OPENAI_LIST_MOCK asks for "mocktool".
TEST_F(DiscoveryTest, DocumentStatesTimeOutsAndModelsAsServed) {
  const std::string text = http_request(port(), "GET", "/openapi.json").body;
  const struct {
    const char* phrase;
    bool present;
  } cases[] = {
      {"debug build", false},
      {"调试构建", false},
      {"严格模式", false},
      {"非严格", false},
      {"可能回退为占位向量", false},
      {"`mock`", false},
      {"tests always list mock", false},
      {"`VESMAR_EMBED_TIMEOUT_SECS`（默认 240 s）", true},
      {"VESMAR_EMBED_TIMEOUT_SECS; default 240 s", true},
      {"`VESMAR_CHAT_TIMEOUT_SECS`（未设置或无效时 900 s）", true},
      {"VESMAR_CHAT_TIMEOUT_SECS (default 900 s;", true},
      {"`VESMAR_OPENAI_LIST_MOCK=1` 时另列 `mocktool`", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text.find(c.phrase) != std::string::npos, c.present) << c.phrase;
  }
  const auto doc = nlohmann::json::parse(text);
  for (const char* schema : {"ChatCompletionRequest", "CompletionRequest"}) {
    SCOPED_TRACE(schema);
    const auto& props = doc["components"]["schemas"][schema]["properties"];
    // The fallback -1.0 is none of the expected bounds, so a missing minimum or maximum fails the
    // comparison instead of passing unnoticed.
    EXPECT_EQ(props["temperature"].value("minimum", -1.0), 0.0);
    EXPECT_EQ(props["temperature"].value("maximum", -1.0), 2.0);
    EXPECT_EQ(props["top_p"].value("maximum", -1.0), 1.0);
  }
  ChatServer server;
  const auto listed =
      nlohmann::json::parse(http_request(server.port(), "GET", "/v1/models", json_headers(server.key())).body);
  // Without this an empty list would pass, since the loop below would have nothing to check. That
  // loop searches for a substring, so it rejects "mocktool" as well as "mock".
  ASSERT_FALSE(listed["data"].empty());
  for (const auto& m : listed["data"]) EXPECT_EQ(m["id"].get<std::string>().find("mock"), std::string::npos) << m;
  EXPECT_EQ(http_request(server.port(), "GET", "/v1/models/mock", json_headers(server.key())).status, 404);
}

// The document read by a standard OpenAPI 3.0 validator (openapi-spec-validator
// from tests/requirements.txt) finds no error.
TEST_F(DiscoveryTest, AStandardValidatorAcceptsTheDocument) {
  const std::string python = test_python();
  TempDir dir;
  write_file(dir / "openapi.json", http_request(port(), "GET", "/openapi.json").body);
  // The script prints the location of each error on its own line, such as info/version, and
  // "checked" at the end. With `-c`, sys.argv[1] is the first argument after the script, here the
  // path of the saved document.
  const std::string script =
      "import json, sys\n"
      "from openapi_spec_validator import OpenAPIV30SpecValidator\n"
      "doc = json.load(open(sys.argv[1]))\n"
      "for e in OpenAPIV30SpecValidator(doc).iter_errors():\n"
      "    print('/'.join(str(p) for p in e.absolute_path))\n"
      "print('checked')\n";
  auto out = platform::run_tool({python, "-c", script, (dir / "openapi.json").string()}, std::chrono::seconds(120));
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->exit_code, 0) << out->output;
  std::set<std::string> found;
  std::string line;
  // Splits the output at newlines; print() ends every line with one, so nothing is left over in
  // `line`. An error at the document's root has an empty path and enters the set as "", which
  // still makes the comparison fail.
  for (char c : out->output) {
    if (c != '\n') {
      line += c;
      continue;
    }
    found.insert(line);
    line.clear();
  }
  // "checked" alone shows two things: the iteration ran to its end, and no error was printed
  // before it.
  EXPECT_EQ(found, std::set<std::string>{"checked"}) << out->output;
}

TEST_F(DiscoveryTest, ServerCatalog) {
  auto reply = http_request(port(), "GET", "/api/v1/server", {{"Authorization", "Bearer nonsense"}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_TRUE(keys_sorted_in_text(reply.body));
  auto cat = nlohmann::json::parse(reply.body);
  EXPECT_EQ(cat["name"], "Norvix");
  EXPECT_EQ(cat["version"], "1.0.6");

  const auto& apis = cat["apis"];
  EXPECT_EQ(apis["discovery"]["endpoints"].size(), 1u);
  EXPECT_EQ(apis["openai_compatible"]["endpoints"].size(), 7u);
  EXPECT_EQ(apis["management"]["endpoints"].size(), 12u);
  std::size_t without_auth = 0;
  // A multiset, because one path is listed once for each of its entries: {key_id} must be counted
  // three times and the bare keys path twice.
  std::multiset<std::string> keys_routes;
  for (const auto& group : {"discovery", "openai_compatible", "management"}) {
    for (const auto& e : apis[group]["endpoints"]) {
      // Counts entries with no `auth` member at all, which differs from one that says "none". Of
      // the 1 + 7 + 12 = 20 entries, 5 lack it.
      if (!e.contains("auth")) ++without_auth;
      if (e["path"].get<std::string>().starts_with("/api/v1/keys")) keys_routes.insert(e["path"].get<std::string>());
      if (e["path"] == "/api/v1/health" || e["path"] == "/api/v1/server" || e["path"] == "/openapi.json") {
        EXPECT_EQ(e["auth"], "none");
      }
    }
  }
  EXPECT_EQ(without_auth, 5u);
  EXPECT_EQ(keys_routes.count("/api/v1/keys/{key_id}"), 3u);
  EXPECT_EQ(keys_routes.count("/api/v1/keys"), 2u);

  // Member order on the wire.
  EXPECT_NE(reply.body.find(R"({"auth":"model_management","method":"POST","path":"/v1/models/load","summary":)"),
            std::string::npos);
  EXPECT_NE(reply.body.find(R"("openai_compatible":{"authentication":"Bearer when API key management is enabled","base_path":"/v1","description":)"),
            std::string::npos);
  EXPECT_NE(reply.body.find(R"("VESMAR_NUM_PARALLEL":"Alias for OLLAMA_NUM_PARALLEL","description":"Optional limits)"),
            std::string::npos);
  EXPECT_EQ(cat["backend_rollout"]["VESMAR_INFERENCE_BACKEND"], "legacy | official (non-empty overrides SQLite + default)");
}

}  // namespace
}  // namespace norvix::test
