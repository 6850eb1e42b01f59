// Text from clients reaches the server's log escaped and cut: a newline,
// carriage return or colour escape in a request field or a key name cannot
// forge a line, and a huge field cannot flood the log.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/chat_harness.h"
#include "support/mlx_fixture.h"

namespace norvix::test {
namespace {

using nlohmann::json;

TEST(HttpLogText, ClientTextIsEscapedAndCutInLogLines) {
  TempDir dir;
  std::ofstream(dir.path() / "mode") << "ok";
  add_embedding_models(dir.path() / "library", {"BAAI/bge-small-en-v1.5"});
  auto env = scripted_embedding_env(dir.path());
  env.push_back({"NO_COLOR", "1"});
  ChatServer server(env);
  const std::string forged = "2026-01-01T00:00:00.000000Z  INFO forged: admin signed in";
  struct Case {
    const char* what;
    const char* target;
    json body;
    std::string escaped;  // how the field shows in the log; empty: refused before any log line
    int status = 200;
  };
  const Case cases[] = {
      {"embedding model", "/v1/embeddings", {{"model", "bge-small\n" + forged}, {"input", "a b"}},
       "bge-small\\n" + forged},
      {"embedding user", "/v1/embeddings", {{"model", "bge-small"}, {"input", "a b"}, {"user", "u\r\n" + forged}},
       "u\\r\\n" + forged},
      {"colour escape", "/v1/embeddings", {{"model", "bge-small"}, {"input", "a b"}, {"user", "\x1b[31mred"}},
       "\\x1B[31mred"},
      // A key name may not hold control characters at all.
      {"key name", "/api/v1/keys", {{"name", "k\n" + forged}}, "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = http_request(server.port(), "POST", c.target, json_headers(server.key()), c.body.dump());
    ASSERT_EQ(reply.status, c.status) << reply.body;
  }
  // A field of 4 MiB: the log takes a bounded cut of it.
  const std::string huge(4u << 20, 'm');
  auto answered = http_request(server.port(), "POST", "/v1/embeddings", json_headers(server.key()),
                               json({{"model", "bge-small"}, {"input", "a b"}, {"user", huge}}).dump());
  ASSERT_EQ(answered.status, 200) << answered.body;

  const std::string log = server.harness().log();
  for (const auto& c : cases) {
    if (!c.escaped.empty()) {
      EXPECT_NE(log.find(c.escaped), std::string::npos) << c.what << "\n" << log;
    }
  }
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind(forged, 0), 0u) << "a client forged a log line:\n" << log;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
  EXPECT_LT(log.size(), 256u * 1024) << "the log took the whole field";
}

}  // namespace
}  // namespace norvix::test
