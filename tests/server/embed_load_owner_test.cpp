// A cold embedding model's load belongs to the embedding worker, not to the
// request that asked for it first: over real HTTP against the scripted worker
// (tests/support/fake_embed_worker.py), whose load the test holds until it
// lets go, so every request below ends its wait while the load still runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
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
  explicit HeldLoadServer(const EnvOverrides& extra,
                          const std::vector<std::string>& library = {"BAAI/bge-small-en-v1.5"}) {
    add_embedding_models(dir_.path() / "library", library);
    set_mode("hold_load");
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
  void set_mode(const std::string& mode) { std::ofstream(dir_.path() / "mode") << mode; }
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
  // The pid of the worker that read the i-th line of `op`.
  int pid_of(const std::string& op, std::size_t i) const { return std::stoi(lines_of(op).at(i)); }
  std::string request(const std::string& model = "bge-small") const {
    const nlohmann::json body = {{"model", model}, {"input", {"a b", "c"}}};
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
int ending_request(HeldLoadServer& s, Ending ending, const std::string& model = "bge-small") {
  HttpConnection conn(s.server().port());
  conn.send(s.request(model));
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
  // The load heeded the stop itself: every exchange, the load's too, ended
  // within the stop's grace, before the children still running are ended
  // for the exchanges that do not let go.
  EXPECT_NE(s.server().harness().log().find("worker exchanges cancelled"), std::string::npos)
      << s.server().harness().log();
  EXPECT_TRUE(s.lines_of("encode").empty());
}

// A load whose callers have all left stops within a few seconds: its
// process ends (the held load would otherwise run to its 600 s bound), and
// a later caller starts the load again and is served by the new worker.
TEST(EmbeddingLoadOwnerTest, ALoadNobodyWaitsForStopsAndALaterCallerStartsItAgain) {
  HeldLoadServer s({{"VESMAR_EMBED_TIMEOUT_SECS", std::nullopt}});
  EXPECT_EQ(ending_request(s, Ending::ClientTimeout), 0);
  ASSERT_EQ(s.lines_of("load").size(), 1u) << s.server().harness().log();
  const int first = s.pid_of("load", 0);
  EXPECT_TRUE(eventually([&] { return !running(first); }, std::chrono::seconds(30)))
      << "the load nobody waits for runs on\n" << s.server().harness().log();
  s.release_load();
  HttpConnection later(s.server().port());
  later.send(s.request());
  const auto served = later.read_reply();
  EXPECT_EQ(served.status, 200) << served.body;
  ASSERT_EQ(s.lines_of("load").size(), 2u) << s.server().harness().log();
  EXPECT_NE(s.pid_of("load", 1), first);
  ASSERT_EQ(s.lines_of("encode").size(), 1u);
  EXPECT_EQ(s.pid_of("encode", 0), s.pid_of("load", 1));
}

// At most two models load at once: two patient callers' loads (held) take
// both places, and two more callers queue behind them. The queued callers
// leave, and their loads end without a process. Once the held loads finish,
// the patient callers are served, and no other load ever started.
TEST(EmbeddingLoadOwnerTest, AtMostTwoLoadsRunAndAQueuedLoadNobodyWaitsForStartsNothing) {
  HeldLoadServer s({{"VESMAR_EMBED_TIMEOUT_SECS", std::nullopt}},
                   {"BAAI/bge-small-en-v1.5", "BAAI/bge-base-en-v1.5", "thenlper/gte-small", "thenlper/gte-base"});
  std::vector<std::unique_ptr<HttpConnection>> patient;
  for (const char* model : {"bge-small", "bge-base"}) {
    patient.push_back(std::make_unique<HttpConnection>(s.server().port()));
    patient.back()->send(s.request(model));
  }
  ASSERT_TRUE(eventually([&] { return s.lines_of("load").size() == 2; })) << s.server().harness().log();
  std::vector<std::future<int>> leaving;
  for (const char* model : {"gte-small", "gte-base"}) {
    leaving.push_back(std::async(std::launch::async, [&s, model] { return ending_request(s, Ending::ClientTimeout, model); }));
  }
  for (auto& l : leaving) EXPECT_EQ(l.get(), 0);
  // Both places stay taken by the held loads: the queued ones start no
  // process while they wait, nor once their callers have left.
  EXPECT_TRUE(eventually([&] {
    return occurrences(s.server().harness().log(), "is stopped: nobody waits for it") == 2;
  })) << s.server().harness().log();
  EXPECT_FALSE(eventually([&] { return s.lines_of("load").size() > 2; }, std::chrono::seconds(2)))
      << s.server().harness().log();
  s.release_load();
  for (std::size_t i = 0; i < patient.size(); ++i) {
    const auto reply = patient[i]->read_reply();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("x-vesmar-embedding-registry"), i == 0 ? "bge-small" : "bge-base");
  }
  for (const auto& line : s.lines_of("load")) EXPECT_EQ(line.find("gte"), std::string::npos) << line;
}

// A model that finished loading after its callers left does not replace the
// worker serving another model: that worker answers its next caller with no
// load, and the loaded worker nobody waits for is stopped.
TEST(EmbeddingLoadOwnerTest, ALoadNobodyWaitsForLeavesTheServingWorker) {
  HeldLoadServer s({{"VESMAR_EMBED_TIMEOUT_SECS", std::nullopt}}, {"BAAI/bge-small-en-v1.5", "BAAI/bge-base-en-v1.5"});
  s.set_mode("ok");
  const auto ask_small = [&] {
    HttpConnection conn(s.server().port());
    conn.send(s.request("bge-small"));
    return conn.read_reply();
  };
  ASSERT_EQ(ask_small().status, 200);
  const int serving = s.pid_of("load", 0);
  s.set_mode("hold_load");
  EXPECT_EQ(ending_request(s, Ending::ClientTimeout, "bge-base"), 0);
  ASSERT_TRUE(eventually([&] {
    return s.server().harness().log().find("resident embed failed, no fallback") != std::string::npos;
  })) << s.server().harness().log();
  s.release_load();
  ASSERT_TRUE(eventually([&] {
    return s.server().harness().log().find("BAAI/bge-base-en-v1.5 loaded while nobody waits for it") !=
           std::string::npos;
  })) << s.server().harness().log();
  const int unwanted = s.pid_of("load", 1);
  const auto served = ask_small();
  ASSERT_EQ(served.status, 200) << served.body;
  const auto body = nlohmann::json::parse(served.body);
  EXPECT_EQ(body["data"][0]["embedding"][0].get<double>(), serving);
  EXPECT_EQ(s.lines_of("load").size(), 2u) << s.server().harness().log();
  EXPECT_TRUE(s.lines_of("shutdown").empty());
  EXPECT_TRUE(eventually([&] { return !running(unwanted); }, std::chrono::seconds(30)));
  EXPECT_TRUE(running(serving));
}

}  // namespace
}  // namespace norvix::test
