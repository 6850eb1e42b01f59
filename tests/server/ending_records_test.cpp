// What the server stores and counts about a request that ends without its
// answer says what happened, over real HTTP with the fake workers: a retry is
// counted and logged only when one runs, and a turn cut by the program's stop
// is stored with the stop's reason, not as a client that went away.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "analytics/usage_analytics.h"
#include "storage/app_store.h"
#include "inference/worker_exchanges.h"
#include "support/chat_harness.h"
#include "support/eventually.h"
#include "support/worker_hold.h"

namespace norvix::test {
namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A non-streamed chat whose attempt ends without an answer: a retry runs only
// when time is left for it after its backoff, and only a retry that ran is
// counted ("nonstreamTimeoutRetryAttempts") and logged. The turn records the
// ending the client was answered with.
TEST(EndingRecordsTest, ARetryIsCountedAndLoggedOnlyWhenItRuns) {
  struct Case {
    const char* name;
    const char* content;  // the fake worker's behaviour
    EnvOverrides env;
    int status;
    int retries;            // retries that ran
    const char* turn_error;  // what the usage turn records (a prefix)
  };
  const Case cases[] = {
      // Still working when the wall clock ends it: no time is left for a retry.
      {"the wall clock ends the attempt", "work 30", {{"VESMAR_CHAT_TIMEOUT_SECS", "2"}}, 504, 0,
       "inference wall-clock timeout"},
      // A time-out-like failure at once, with a backoff past the deadline.
      {"a failure whose backoff passes the deadline", "error ipc_connect_timeout",
       {{"VESMAR_CHAT_TIMEOUT_SECS", "3"},
        {"VESMAR_TIMEOUT_RETRY_INITIAL_BACKOFF_MS", "5000"},
        {"VESMAR_TIMEOUT_RETRY_MAX_BACKOFF_MS", "5000"}}, 504, 0,
       "ipc_connect_timeout|failed on purpose"},
      // The same failure with time to spare: one retry runs, and fails alike.
      {"a failure with time left for its retry", "error ipc_connect_timeout",
       {{"VESMAR_CHAT_TIMEOUT_SECS", "60"}}, 504, 1, "ipc_connect_timeout|failed on purpose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverrides env = {{"VESMAR_LEGACY_NONSTREAM_MICROBATCH", "0"}};
    env.insert(env.end(), c.env.begin(), c.env.end());
    ChatServer server(env);
    const auto reply = post_chat(server.port(), server.key(), chat_body(c.content, false));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    const auto counters = probe(server.port(), "/__test/admission");
    EXPECT_EQ(counters["timeout_retry_attempts"], c.retries);
    EXPECT_EQ(counters["timeout_retry_successes"], 0);
    const auto log = server.harness().log();
    EXPECT_EQ(occurrences(log, "retrying with backoff"), static_cast<std::size_t>(c.retries)) << log;
    const auto usage = probe(server.port(), "/__test/usage");
    ASSERT_EQ(usage["recent"].size(), 1u) << usage.dump();
    EXPECT_FALSE(usage["recent"][0]["success"].get<bool>());
    EXPECT_TRUE(usage["recent"][0]["error"].get<std::string>().starts_with(c.turn_error)) << usage.dump();
  }
}

// The program's stop with a non-streamed chat and a stream held by the fake
// worker (each answered then: a 503, a stream's `server_shutting_down`
// event), and a chat still waiting for admission behind them (one parallel
// place, so the 503 is its only answer). The turns of the two admitted chats
// are stored as cut by the stop, not as clients that left; the chat never
// admitted opened no turn, as no refusal of admission does.
TEST(EndingRecordsTest, TurnsCutByTheStopAreStoredAsSuch) {
  WorkerHold hold;
  ChatServer server({{"FAKE_HOLD_DIR", hold.dir()},
                     {"VESMAR_LEGACY_NONSTREAM_MICROBATCH", "0"},
                     {"VESMAR_NUM_PARALLEL", "2"},
                     {"VESMAR_MAX_QUEUE", "4"}});
  ASSERT_EQ(post_chat(server.port(), server.key(), chat_body("warm up", false)).status, 200);
  struct Client {
    std::string content;
    bool stream;
    int status = 0;
    std::string last;  // the body, or a stream's last data event
  };
  std::vector<Client> clients = {{"hold whole", false}, {"hold streamed", true}, {"waiting for admission", false}};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i == 2) {
      // The third waits for a parallel place only once both others hold theirs.
      ASSERT_TRUE(eventually(
          [&] { return probe(server.port(), "/__test/admission")["in_flight"] == 2; }, std::chrono::seconds(30)));
    }
    threads.emplace_back([&, i] {
      auto& c = clients[i];
      try {
        HttpConnection conn(server.port());
        conn.set_read_timeout(std::chrono::seconds(60));
        conn.send(build_request("POST", "/v1/chat/completions", json_headers(server.key()), chat_body(c.content, c.stream)));
        if (!c.stream) {
          const auto reply = conn.read_reply();
          c.status = reply.status;
          c.last = reply.body;
          return;
        }
        c.status = conn.read_head().status;
        const auto events = read_events(conn);
        if (!events.data.empty()) c.last = events.data.back();
      } catch (const std::runtime_error& e) {
        c.last = e.what();
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return probe(server.port(), "/__test/admission")["admitted"] == 3; }));
  // The worker holds the one that reached it first; the other waits for it, admitted.
  EXPECT_TRUE(eventually([&] { return hold.held("whole") || hold.held("streamed"); }, std::chrono::seconds(30)));
  server.harness().signal_stop();
  EXPECT_EQ(server.harness().stop(), 0) << server.harness().log();
  for (auto& t : threads) t.join();
  for (const auto& c : clients) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(c.status, c.stream ? 200 : 503) << c.last;
    const auto answer = nlohmann::json::parse(c.last, nullptr, false);
    EXPECT_EQ(answer.is_object() ? answer["error"]["code"] : nlohmann::json(), "server_shutting_down") << c.last;
  }
  auto store = open_app_store(server.harness().data_dir());
  ASSERT_TRUE(store.ok());
  const auto turns = UsageAnalyticsState::load(*store)->get_usage_analytics().recent_turns;
  ASSERT_EQ(turns.size(), 3u);  // the warm-up and the two admitted chats
  std::vector<std::string> errors;
  for (const auto& t : turns) errors.push_back(t.error.value_or(""));
  EXPECT_EQ(errors, (std::vector<std::string>{kExchangesStopped, kExchangesStopped, ""}));
}

}  // namespace
}  // namespace norvix::test
