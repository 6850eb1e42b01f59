// A cold embedding model's load belongs to the embedding worker, not to the
// request that asked for it first: over real HTTP against the scripted worker
// (tests/support/fake_embed_worker.py), whose load the test holds until it
// lets go, so every request below ends its wait while the load still runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "server/program_stop.h"
#include "support/chat_harness.h"
#include "support/eventually.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"

namespace norvix::test {
namespace {

namespace fs = std::filesystem;

// How a request ends its wait for the held load.
enum class Ending {
  ClientTimeout,  // the client's read time-out (shorter than the load) passes and it closes the connection
  Deadline,       // the server's embeddings deadline (VESMAR_EMBED_TIMEOUT_SECS) passes: 504
};

class HeldLoadServer {
 public:
  explicit HeldLoadServer(const EnvOverrides& extra) {
    add_embedding_models(dir_.path() / "library", {"BAAI/bge-small-en-v1.5"});
    std::ofstream(dir_.path() / "mode") << "hold_load";
    EnvOverrides env = {{"NORVIX_HARNESS_MODELS_LIBRARY", (dir_.path() / "library").string()},
                        {"VESMAR_MLX_EMBED_WORKER_SCRIPT", (fake_workers_dir() / "fake_embed_worker.py").string()},
                        {"VESMAR_MLX_EMBED_SCRIPT", (fake_workers_dir() / "fake_embed_oneshot.py").string()},
                        {"NORVIX_FAKE_EMBED_MODE", (dir_.path() / "mode").string()},
                        {"NORVIX_FAKE_EMBED_LOG", (dir_.path() / "log").string()},
                        {"VESMAR_EMBED_RESIDENT", std::nullopt}};
    env.insert(env.end(), extra.begin(), extra.end());
    server_ = std::make_unique<ChatServer>(env);
  }
  ChatServer& server() { return *server_; }
  void release_load() { std::ofstream(dir_.path() / "release") << "go"; }
  // The lines the scripted workers read, as "<pid> <op> <registry>".
  std::vector<std::string> log() const {
    std::ifstream in(dir_.path() / "log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> lines_of(const std::string& op) const {
    std::vector<std::string> out;
    for (const auto& l : log()) {
      if (l.find(" " + op + " ") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::string request() const {
    const nlohmann::json body = {{"model", "bge-small"}, {"input", {"a b", "c"}}};
    return build_request("POST", "/v1/embeddings", json_headers(server_->key()), body.dump());
  }

 private:
  TempDir dir_;
  std::unique_ptr<ChatServer> server_;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Whether the process runs: it exists and has not ended (a zombie not yet
// reaped has).
bool running(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A request that ends its wait for the held load as `ending` says; answers
// the status it got (0 when its client gave up first).
int ending_request(HeldLoadServer& s, Ending ending) {
  HttpConnection conn(s.server().port());
  conn.send(s.request());
  if (ending == Ending::Deadline) return conn.read_reply().status;
  conn.set_read_timeout(std::chrono::seconds(1));
  try {
    return conn.read_reply().status;
  } catch (const std::runtime_error&) {
    conn.close();  // as a client library does when its time-out passes
    return 0;
  }
}

// Requests whose wait ends while the model still loads (their clients time
// out, or their deadline passes) neither stop the load nor start another: the
// load goes on, one worker process is started for all of them, a request
// that comes meanwhile joins that load, and once it has loaded the next
// request is served by that worker without a load of its own.
TEST(EmbeddingLoadOwnerTest, ALoadOutlivesTheRequestsThatLeftIt) {
  struct Case {
    const char* name;
    Ending ending;
    EnvOverrides env;
    int status;  // what each request that ended its wait got
  };
  // With a short deadline every request has it, so only the first case
  // sends a request that waits for the load whatever the machine's speed.
  const Case cases[] = {
      {"clients time out", Ending::ClientTimeout, {{"VESMAR_EMBED_TIMEOUT_SECS", std::nullopt}}, 0},
      {"deadlines pass", Ending::Deadline, {{"VESMAR_EMBED_TIMEOUT_SECS", "2"}}, 504},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldLoadServer s(c.env);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ending_request(s, c.ending), c.status);
    ASSERT_EQ(s.lines_of("load").size(), 1u) << s.server().harness().log();
    const bool patient = c.ending == Ending::ClientTimeout;
    std::optional<HttpConnection> joining;
    if (patient) {
      // A request made while the load still runs waits for it.
      joining.emplace(s.server().port());
      joining->send(s.request());
      EXPECT_TRUE(eventually([&] {
        return occurrences(s.server().harness().log(), "waiting for the running load of BAAI/bge-small-en-v1.5") > 3;
      }));
    }
    s.release_load();
    if (patient) {
      const auto joined = joining->read_reply();
      EXPECT_EQ(joined.status, 200) << joined.body;
    }
    HttpConnection later(s.server().port());
    later.send(s.request());
    const auto served = later.read_reply();
    EXPECT_EQ(served.status, 200) << served.body;

    const auto loads = s.lines_of("load");
    ASSERT_EQ(loads.size(), 1u) << s.server().harness().log();
    const auto pid = loads[0].substr(0, loads[0].find(' '));
    const auto encodes = s.lines_of("encode");
    ASSERT_EQ(encodes.size(), patient ? 2u : 1u);
    for (const auto& e : encodes) EXPECT_EQ(e.substr(0, e.find(' ')), pid) << e;
    EXPECT_TRUE(s.lines_of("oneshot").empty());
    EXPECT_TRUE(s.lines_of("shutdown").empty());
    if (HasFailure()) ADD_FAILURE() << s.server().harness().log();
  }
}

// The program's stop still ends a load that nobody waits for any more: the
// load outlives its client, then the stop (SIGTERM) ends it and its worker
// with the program, within the stop's budget.
TEST(EmbeddingLoadOwnerTest, TheStopEndsALoadItsCallersLeft) {
  HeldLoadServer s({{"VESMAR_EMBED_TIMEOUT_SECS", std::nullopt}});
  EXPECT_EQ(ending_request(s, Ending::ClientTimeout), 0);
  const auto loads = s.lines_of("load");
  ASSERT_EQ(loads.size(), 1u) << s.server().harness().log();
  const int worker = std::stoi(loads[0]);
  // The request's call has ended on the server's side.
  ASSERT_TRUE(eventually([&] {
    return s.server().harness().log().find("resident embed failed, no fallback") != std::string::npos;
  }));
  ASSERT_TRUE(running(worker)) << "the load did not outlive its caller";
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(s.server().harness().stop(), 0) << s.server().harness().log();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, kProgramStopBudget);
  EXPECT_FALSE(running(worker)) << "the loading worker outlived the program";
  EXPECT_TRUE(s.lines_of("encode").empty());
}

}  // namespace
}  // namespace norvix::test
