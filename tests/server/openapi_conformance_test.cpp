// The OpenAPI document against the server it describes: schemathesis (from
// tests/requirements.txt) generates requests from the served document, valid
// and invalid, sends them with a full-access key to a server with the fake
// workers, and checks every answer: its status is listed, its content type
// and body fit what the document says, a request the document calls invalid
// is refused, and nothing is a 5xx. A fixed seed and a bounded number of
// cases per operation keep the run short and repeatable.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/run_tool.h"
#include "support/chat_harness.h"
#include "support/mlx_fixture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "test_locations.h"

namespace norvix::test {
namespace {

TEST(OpenApiConformance, GeneratedRequestsGetTheAnswersTheDocumentDescribes) {
  ChatServer server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::vector<std::string> argv = {
      test_python(), "-m", "schemathesis.cli", "run", base + "/openapi.json",
      "--header", "Authorization: Bearer " + server.key(),
      "--checks",
      "not_a_server_error,status_code_conformance,content_type_conformance,response_headers_conformance,"
      "response_schema_conformance,negative_data_rejection",
      "--max-examples", "40", "--seed", "20261216", "--workers", "1",
      "--generation-database", "none", "--no-color", "--request-timeout", "30",
      // A path parameter that takes any text makes the generator drop most
      // candidates it cannot put in a URL; that is the generator's limit, not a mismatch.
      "--suppress-health-check", "filter_too_much"};
  auto run = platform::run_tool(argv, std::chrono::minutes(8));
  ASSERT_TRUE(run) << run.error();
  const std::string& out = run->output;
  EXPECT_EQ(run->exit_code, 0) << out << "\nserver log:\n" << server.harness().log().substr(0, 4000);
  // Every operation but the document's own was exercised, not skipped.
  EXPECT_NE(out.find("Tested: 7"), std::string::npos) << out;
}

// A client generated from the served document by openapi-python-client
// (pinned in tests/requirements.txt; its formatting hooks are switched off so
// it needs no other tool) covers every operation, and its chat, models and
// embeddings calls read the server's answers as the document types them.
TEST(OpenApiConformance, AGeneratedPythonClientCallsChatModelsAndEmbeddings) {
  TempDir dir;
  std::ofstream(dir.path() / "mode") << "ok";
  add_embedding_models(dir.path() / "library", {"BAAI/bge-small-en-v1.5"});
  ChatServer server(scripted_embedding_env(dir.path()));
  const auto served = http_request(server.port(), "GET", "/openapi.json");
  ASSERT_EQ(served.status, 200);
  {
    std::ofstream(dir.path() / "openapi.json") << served.body;
    std::ofstream(dir.path() / "generator.yaml") << "post_hooks: []\n";
  }
  // No pattern holds a raw control character: generators copy patterns into
  // source text, where one breaks the generated module.
  const auto doc = nlohmann::json::parse(served.body);
  for (const auto& [name, schema] : doc["components"]["schemas"].items()) {
    const std::string pattern = schema.value("pattern", std::string());
    EXPECT_TRUE(std::none_of(pattern.begin(), pattern.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        << name << ": " << pattern;
  }

  // The generator drops, with a warning, any schema or operation it cannot
  // read; a warning fails the generation here.
  const auto generated = run_program(
      test_python(), {test_python(), "-m", "openapi_python_client", "generate", "--path",
                      (dir.path() / "openapi.json").string(), "--config", (dir.path() / "generator.yaml").string(),
                      "--meta", "none", "--output-path", (dir.path() / "client" / "norvix_client").string(),
                      "--fail-on-warning"});
  ASSERT_EQ(generated.exit_code, 0) << generated.out << generated.err;
  const auto api = dir.path() / "client" / "norvix_client" / "api";
  for (const char* module : {"open_ai/list_models.py", "open_ai/get_model.py", "open_ai/create_chat_completion.py",
                             "open_ai/create_completion.py", "open_ai/create_embeddings.py",
                             "extensions/load_model.py", "extensions/unload_model.py"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(api / module)) << module;
  }

  const auto called = run_program(
      test_python(), {test_python(), (std::filesystem::path(NORVIX_TEST_SOURCE_DIR) / "tests/python/openapi_generated_client.py").string(),
                      (dir.path() / "client").string(), "http://127.0.0.1:" + std::to_string(server.port()),
                      server.key(), kServedModel, "bge-small"});
  ASSERT_EQ(called.exit_code, 0) << called.out << called.err << "\nserver log:\n" << server.harness().log().substr(0, 4000);
  const auto got = nlohmann::json::parse(called.out);
  EXPECT_EQ(got["models"], nlohmann::json::array({kServedModel}));
  EXPECT_EQ(got["model"], kServedModel);
  EXPECT_EQ(got["chat_object"], "chat.completion");
  EXPECT_FALSE(got["chat_content"].get<std::string>().empty());
  EXPECT_GT(got["chat_usage"].get<int>(), 0);
  // The scripted worker's vectors hold the input's position and word count second and third.
  EXPECT_EQ(got["embeddings"], nlohmann::json::parse("[[0, 2], [1, 1]]"));
}

// Requests at the edges of the bounds the document states, each judged by the
// served document (its request schema, read by a standard OpenAPI 3.0 schema
// validator) and sent to the server: a body the document calls invalid is
// refused by the body reader (422) or by the route's own check (400 with its
// code), and one it calls valid gets past both.
TEST(OpenApiConformance, TheDocumentStatesTheBoundsTheServerKeeps) {
  struct Case {
    const char* path;
    const char* schema;
    std::string body;
    bool valid;        // by the document
    int status;
    const char* code;  // error.code of a JSON refusal; "" when not checked
  };
  const std::string served = nlohmann::json(kServedModel).dump();
  // A chat body with `members` added and messages after the first user message.
  const auto chat_with = [&served](const std::string& members, const std::string& more_messages = "") {
    return R"({"model": )" + served + R"(, "messages": [{"role": "user", "content": "hi"})" + more_messages +
           "], " + members + "}";
  };
  const std::vector<Case> cases = {
      {"/v1/models/load", "LoadModelRequest", R"({"model": ""})", false, 400, ""},
      {"/v1/models/load", "LoadModelRequest", R"({"model": " \t\u3000"})", false, 400, ""},
      {"/v1/models/load", "LoadModelRequest", R"({"model": )" + served + "}", true, 200, ""},
      {"/v1/embeddings", "EmbeddingRequest", R"({"model": "m", "input": [{"video_url": ""}]})", false, 400,
       "invalid_rich_input"},
      {"/v1/embeddings", "EmbeddingRequest", R"({"model": "m", "input": [{"text": "\u00a0", "image": "\u2003"}]})",
       false, 400, "invalid_rich_input"},
      {"/v1/embeddings", "EmbeddingRequest", R"({"model": "m", "input": [{"text": " ", "video_url": "v"}]})", true,
       400, "unknown_multimodal_model"},
      {"/v1/embeddings", "EmbeddingRequest", R"({"model": "m", "input": "\r\n"})", false, 400, "empty_input"},
      {"/v1/embeddings", "EmbeddingRequest", R"({"model": "m", "input": ["a", "\u3000"]})", false, 400, "empty_input"},
      {"/v1/embeddings", "EmbeddingRequest", R"({"model": "m", "input": [-1]})", false, 422, ""},
      {"/v1/embeddings", "EmbeddingRequest", R"({"model": "m", "input": [4294967296]})", false, 422, ""},
      {"/v1/embeddings", "EmbeddingRequest", R"({"model": "m", "input": [[0, 4294967296]]})", false, 422, ""},
      {"/v1/embeddings", "EmbeddingRequest", R"({"model": "m", "input": [0, 4294967295]})", true, 400,
       "unsupported_token_input"},
      // Only one choice is made; a count the server refuses is one the document refuses.
      {"/v1/chat/completions", "ChatCompletionRequest", chat_with(R"("n": 0)"), false, 400, "integer_below_min_value"},
      {"/v1/chat/completions", "ChatCompletionRequest", chat_with(R"("n": 2)"), false, 400, "unsupported_value"},
      {"/v1/completions", "CompletionRequest", R"({"model": )" + served + R"(, "prompt": "hi", "n": 0})", false, 400,
       "integer_below_min_value"},
      {"/v1/chat/completions", "ChatCompletionRequest", chat_with(R"("n": 1)"), true, 200, ""},
      // A message's tool_calls is any value (an assistant's is folded into its text).
      {"/v1/chat/completions", "ChatCompletionRequest",
       chat_with(R"("n": 1)", R"(, {"role": "assistant", "tool_calls": {"id": "c1"}})"), true, 200, ""},
      {"/v1/chat/completions", "ChatCompletionRequest",
       chat_with(R"("n": 1)", R"(, {"role": "assistant", "tool_calls": "c1"}, {"role": "user", "tool_calls": true})"),
       true, 200, ""},
      // max_completion_tokens holds what the document says, beside max_tokens too.
      {"/v1/chat/completions", "ChatCompletionRequest", chat_with(R"("max_tokens": 64, "max_completion_tokens": -1)"),
       false, 422, ""},
      {"/v1/chat/completions", "ChatCompletionRequest",
       chat_with(R"("max_tokens": 64, "max_completion_tokens": 4294967295)"), true, 200, ""},
      {"/v1/chat/completions", "ChatCompletionRequest",
       chat_with(R"("tools": [{"type": "function"}])",
                 R"(, {"role": "assistant", "content": [{"type": "text", "text": "x"}], "tool_calls": [{"id": "c1"}]})"),
       true, 200, ""},
  };
  ChatServer server;
  TempDir dir;
  nlohmann::json bodies = nlohmann::json::array();
  for (const auto& c : cases) bodies.push_back({c.schema, nlohmann::json::parse(c.body)});
  {
    std::ofstream(dir.path() / "openapi.json") << http_request(server.port(), "GET", "/openapi.json").body;
    std::ofstream(dir.path() / "bodies.json") << bodies.dump();
  }
  const std::string script =
      "import json, sys\n"
      "from openapi_schema_validator import OAS30Validator\n"
      "doc = json.load(open(sys.argv[1]))\n"
      "for name, body in json.load(open(sys.argv[2])):\n"
      "    schema = dict(doc['components']['schemas'][name], components=doc['components'])\n"
      "    print('valid' if OAS30Validator(schema).is_valid(body) else 'invalid')\n";
  auto judged = platform::run_tool(
      {test_python(), "-c", script, (dir.path() / "openapi.json").string(), (dir.path() / "bodies.json").string()},
      std::chrono::seconds(120));
  ASSERT_TRUE(judged) << judged.error();
  ASSERT_EQ(judged->exit_code, 0) << judged->output;
  std::istringstream verdicts(judged->output);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    std::string verdict;
    ASSERT_TRUE(std::getline(verdicts, verdict)) << judged->output;
    EXPECT_EQ(verdict, c.valid ? "valid" : "invalid");
    const auto reply = http_request(server.port(), "POST", c.path, json_headers(server.key()), c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (*c.code != '\0') {
      EXPECT_EQ(nlohmann::json::parse(reply.body)["error"].value("code", std::string()), c.code) << reply.body;
    }
  }
}

// A key's model list bounds chat and text completions only: the 403 each
// operation documents names `model_not_allowed` exactly where the server
// answers it to a key that lists other models.
TEST(OpenApiConformance, TheDocumentedForbiddenNamesTheModelCheckWhereTheServerMakesIt) {
  ChatServer server;
  const auto created = http_request(server.port(), "POST", "/api/v1/keys", json_headers(server.key()),
                                    R"({"name": "narrow", "permissions": ["inference"], "allowed_models": ["other/model"]})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string narrow = nlohmann::json::parse(created.body)["key"];
  const auto doc = nlohmann::json::parse(http_request(server.port(), "GET", "/openapi.json").body);
  const std::string served = nlohmann::json(kServedModel).dump();
  struct Case {
    const char* method;
    std::string path;
    const char* operation;  // its path in the document
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"GET", "/v1/models", "/v1/models", std::nullopt},
      {"GET", std::string("/v1/models/") + kServedModel, "/v1/models/{model_id}", std::nullopt},
      {"POST", "/v1/chat/completions", "/v1/chat/completions",
       R"({"model": )" + served + R"(, "messages": [{"role": "user", "content": "hi"}]})"},
      {"POST", "/v1/completions", "/v1/completions", R"({"model": )" + served + R"(, "prompt": "hi"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto reply = c.body ? http_request(server.port(), c.method, c.path, json_headers(narrow), *c.body)
                              : http_request(server.port(), c.method, c.path, json_headers(narrow));
    const bool model_refused = reply.status == 403 && reply.body.find("\"model_not_allowed\"") != std::string::npos;
    EXPECT_TRUE(reply.status == 200 || model_refused) << reply.status << " " << reply.body;
    const auto& operation = doc["paths"][c.operation][c.method == std::string("GET") ? "get" : "post"];
    const std::string ref = operation["responses"]["403"]["$ref"];
    const std::string documented = doc["components"]["responses"][ref.substr(ref.rfind('/') + 1)]["description"];
    EXPECT_EQ(documented.find("`model_not_allowed`") != std::string::npos, model_refused) << documented;
  }
}

}  // namespace
}  // namespace norvix::test
