// A database another program holds, met by a running server: the answers do
// not wait for it, and what they leave to be written (usage turns, key usage)
// reaches the database once it is free.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/app_store.h"
#include "support/chat_harness.h"
#include "support/eventually.h"
#include "support/store_queries.h"

namespace norvix::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Road {
  const char* name;
  const char* method;
  const char* target;
  std::string body;  // empty: none
  bool turn;         // the request closes a usage turn
};

// Every road once, `rounds` times; each must answer 200. Answers how long
// that took.
Clock::duration run_roads(const ChatServer& server, const std::vector<Road>& roads, int rounds) {
  const auto began = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    for (const Road& road : roads) {
      const auto body = road.body.empty() ? std::nullopt : std::optional<std::string_view>(road.body);
      auto reply = http_request(server.port(), road.method, road.target, json_headers(server.key()), body);
      EXPECT_EQ(reply.status, 200) << road.name << ": " << reply.body;
    }
  }
  return Clock::now() - began;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// While another program holds the database, with a key change and a backend
// switch waiting for it at the same time, chats on every road and the model
// list answer about as fast as with the database free; once it is free,
// every turn and every counted request is stored.
TEST(HeldStore, AnswersDoNotWaitForAHeldDatabaseAndTheirUsageIsStoredAfter) {
  ChatServer server;
  const std::vector<Road> roads = {
      {"chat", "POST", "/v1/chat/completions", chat_body("held", false), true},
      {"chat stream", "POST", "/v1/chat/completions", chat_body("held", true), true},
      {"completion", "POST", "/v1/completions", json({{"model", kServedModel}, {"prompt", "held"}}).dump(), true},
      {"models", "GET", "/v1/models", "", false},
  };
  constexpr int kRounds = 5;
  run_roads(server, roads, 1);  // the worker is started and warm
  const auto free_run = run_roads(server, roads, kRounds);

  Clock::duration held_run{};
  {
    HeldDatabase held(server.harness().data_dir());
    // Changes that wait for the database meanwhile keep their meaning: each
    // is refused as busy once its own wait is over.
    std::vector<int> change_statuses(2);
    std::thread key_change([&] {
      change_statuses[0] = http_request(server.port(), "POST", "/api/v1/keys", json_headers(server.key()),
                                        std::string_view(R"({"name": "while held"})"))
                               .status;
    });
    std::thread backend_switch([&] {
      change_statuses[1] = http_request(server.port(), "PUT", "/api/v1/runtime/inference-backend",
                                        json_headers(server.key()), std::string_view(R"({"backend": "official"})"))
                               .status;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both are waiting for the database
    held_run = run_roads(server, roads, kRounds);
    key_change.join();
    backend_switch.join();
    EXPECT_EQ(change_statuses, (std::vector<int>{503, 503}));
  }
  // Before, each turn waited out the whole busy wait (over a hundred times
  // the free run); a generous ratio leaves room for a loaded machine.
  EXPECT_LT(seconds(held_run), 20 * seconds(free_run))
      << "held " << seconds(held_run) << " s, free " << seconds(free_run) << " s";

  const auto usage = wait_for_probe(server.port(), "/__test/usage", [](const json& u) { return u["open"] == 0; });
  const auto turns = static_cast<std::int64_t>(usage["recent"].size());
  std::int64_t expected_turns = 0;
  for (const Road& road : roads) expected_turns += road.turn ? 1 + 2 * kRounds : 0;
  EXPECT_EQ(turns, expected_turns);
  // Every request counts against the key, the two refused changes too.
  const auto requests = static_cast<std::int64_t>(roads.size()) * (1 + 2 * kRounds) + 2;

  auto store = open_app_store(server.harness().data_dir());
  ASSERT_TRUE(store.ok()) << store.error().message();
  const auto stored = [&] {
    return query_int(**store, "SELECT COUNT(*) FROM usage_analytics_turn") == turns &&
           query_int(**store, "SELECT total_requests FROM usage_analytics_totals") == turns &&
           query_int(**store, "SELECT MAX(usage_count) FROM api_keys") == requests;
  };
  EXPECT_TRUE(eventually(stored, std::chrono::seconds(30)))
      << "turns " << query_int(**store, "SELECT COUNT(*) FROM usage_analytics_turn") << " of " << turns
      << ", totals " << query_int(**store, "SELECT total_requests FROM usage_analytics_totals")
      << ", key usage " << query_int(**store, "SELECT MAX(usage_count) FROM api_keys") << " of " << requests;
  EXPECT_EQ(query_int(**store, "SELECT COUNT(*) FROM api_keys WHERE name = 'while held'"), 0);
  if (HasFailure()) ADD_FAILURE() << server.harness().log();
}

// A turn is closed, and so queued for the usage writer, before its answer
// is sent, on every road: what a kill -9 right after an answer can lose is
// only what the writer has not yet written, never a turn still open.
TEST(HeldStore, EveryTurnIsQueuedBeforeItsAnswerIsSent) {
  ChatServer server;
  const std::vector<Road> roads = {
      {"chat", "POST", "/v1/chat/completions", chat_body("queued", false), true},
      {"chat stream", "POST", "/v1/chat/completions", chat_body("queued", true), true},
      {"completion", "POST", "/v1/completions", json({{"model", kServedModel}, {"prompt", "queued"}}).dump(), true},
  };
  std::size_t closed = 0;
  for (int round = 0; round < 3; ++round) {
    for (const Road& road : roads) {
      SCOPED_TRACE(road.name);
      auto reply = http_request(server.port(), road.method, road.target, json_headers(server.key()),
                                std::optional<std::string_view>(road.body));
      ASSERT_EQ(reply.status, 200) << reply.body;
      const json usage = probe(server.port(), "/__test/usage");
      EXPECT_EQ(usage["open"], 0);
      EXPECT_EQ(usage["recent"].size(), ++closed);
    }
  }
}

}  // namespace
}  // namespace norvix::test
