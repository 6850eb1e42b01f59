// One rule for the answer to a cancel, on every road of a chat over real
// HTTP with the fake resident worker (tests/support/fake_mlx_worker.py): a
// worker that answers the cancel of a departed request with an error in place
// of the cancelled answer is out of step and is replaced, whether the request
// was streamed on the shared batch or not; an error the request met before
// its cancel was read is its own answer, and the worker stays.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "support/chat_harness.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace norvix::test {
namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CancelAnswerRuleTest, AWorkerAnsweringACancelWithAnErrorIsReplacedOnEveryRoad) {
  struct Case {
    const char* name;
    const char* content;  // the fake's behaviour
    bool stream;
    bool replaced;
  };
  const Case cases[] = {
      {"lone exchange, cancel answered by an error", "miswork 30", false, true},
      {"shared stream batch, cancel answered by an error", "miswork 30", true, true},
      {"shared stream batch, its own error crossing the cancel", "failslow 1.5", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto requests = dir.path() / "requests";
    // Non-streamed chats take the lone road, where the rule already held.
    ChatServer server({{"FAKE_WORKER_REQUEST_LOG", requests.string()}, {"VESMAR_LEGACY_NONSTREAM_MICROBATCH", "0"}});
    ASSERT_EQ(post_chat(server.port(), server.key(), chat_body("warm up", false)).status, 200);
    const auto before = probe(server.port(), "/__test/resident")["pid"].get<int>();
    ASSERT_GT(before, 0);
    {
      HttpConnection conn(server.port());
      conn.send(build_request("POST", "/v1/chat/completions", json_headers(server.key()), chat_body(c.content, c.stream)));
      // The worker has the request: the client leaves, and its cancel follows.
      ASSERT_TRUE(eventually([&] { return file_text(requests).find(c.content) != std::string::npos; }));
      conn.abort();
    }
    const auto next = post_chat(server.port(), server.key(), chat_body("route next", false));
    ASSERT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(nlohmann::json::parse(next.body)["choices"][0]["message"]["content"], "resident:route next");
    const auto after = probe(server.port(), "/__test/resident")["pid"].get<int>();
    EXPECT_EQ(after != before, c.replaced) << server.harness().log();
  }
}

}  // namespace
}  // namespace norvix::test
