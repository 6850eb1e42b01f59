// What the server stores and counts about a request that ends without its
// answer says what happened, over real HTTP with the fake workers: a retry is
// counted and logged only when one runs, and a turn cut by the program's stop
// is stored with the stop's reason, not as a client that went away.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "analytics/usage_analytics.h"
#include "storage/app_store.h"
#include "inference/worker_exchanges.h"
#include "server/admission.h"
#include "server/chat_stream.h"
#include "server/http/async_semaphore.h"
#include "server/program_stop.h"
#include "server/server_state.h"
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

// A request whose place is let go by its holder only after the stop's grace
// (as a holder the stop cut lets it go) can start no work: it opens no turn,
// as one still waiting for its place opens none. One that gets its place
// within the grace runs on as usual and opens its turn. The stream route's
// first step (its admission, then its turn) runs in this process, behind a
// place the test holds and lets go at each row's moment.
TEST(EndingRecordsTest, APlaceGrantedAfterTheStopsGraceOpensNoTurn) {
  struct Case {
    const char* name;
    bool after_grace;
    std::size_t turns_opened;
  };
  const Case cases[] = {{"a place granted within the grace", false, 1}, {"a place granted after the grace", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = std::make_shared<AdmissionLimits>();
    limits->gate = AsyncSemaphore::create(1);
    limits->admitted = std::make_shared<std::atomic<std::uint64_t>>(0);
    limits->max_parallel = 1;
    limits->max_admitted = 2;
    limits->memory_permits = AsyncSemaphore::create(1024);
    limits->memory_chunk_mb = 64;
    limits->memory_budget_mb = 1024 * 64;
    limits->queue_wait_timeout_ms = 600000;
    ApiServerState state;
    state.admission = limits;
    state.usage_analytics = std::make_shared<UsageAnalyticsState>(nullptr);

    boost::asio::io_context io;
    struct Runner {
      boost::asio::io_context& io;
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
      std::thread thread{[this] { io.run(); }};
      ~Runner() {
        work.reset();
        thread.join();
      }
    } runner{io};
    // The place the request waits for, held by the test.
    std::optional<AdmissionOutcome> holder;
    const auto hold = [&]() -> boost::asio::awaitable<void> {
      holder.emplace(co_await admit_inference_request(limits, 1, 1));
    };
    boost::asio::co_spawn(io, hold(), boost::asio::use_future).get();
    ASSERT_TRUE(holder && std::holds_alternative<AdmissionPermit>(*holder));
    ChatStreamStart start;
    start.resolved_id = "org/tiny";
    start.preview = "waiting for its place";
    auto answer = boost::asio::co_spawn(io, start_chat_stream(state, std::move(start)), boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return limits->queue_depth() == 1; }));

    ASSERT_TRUE(begin_program_stop());
    if (c.after_grace) std::this_thread::sleep_until(program_stop_grace_end());
    boost::asio::post(io, [&holder] { holder.reset(); });
    auto response = answer.get();
    EXPECT_EQ(state.usage_analytics->get_usage_analytics().active_turns.size(), c.turns_opened);
    EXPECT_TRUE(resume_program());
  }
}

}  // namespace
}  // namespace norvix::test
