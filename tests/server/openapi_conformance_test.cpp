// The OpenAPI document against the server it describes: schemathesis (from
// tests/requirements.txt) generates requests from the served document, valid
// and invalid, sends them with a full-access key to a server with the fake
// workers, and checks every answer: its status is listed, its content type
// and body fit what the document says, a request the document calls invalid
// is refused, and nothing is a 5xx. A fixed seed and a bounded number of
// cases per operation keep the run short and repeatable.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/run_tool.h"
#include "support/chat_harness.h"
#include "support/mlx_fixture.h"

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

}  // namespace
}  // namespace norvix::test
