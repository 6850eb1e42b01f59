// The OpenAPI document against the server it describes: schemathesis (from
// tests/requirements.txt) generates requests from the served document, valid
// and invalid, sends them with a full-access key to a server with the fake
// workers, and checks every answer: its status is listed, its content type
// and body fit what the document says, a request the document calls invalid
// is refused, and nothing is a 5xx. A fixed seed and a bounded number of
// cases per operation keep the run short and repeatable.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/run_tool.h"
#include "support/chat_harness.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"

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

}  // namespace
}  // namespace norvix::test
