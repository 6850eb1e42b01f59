// Admission control and graceful stop over real HTTP, through the harness's
// /__test/admit probe (admitted requests hold their permit until the client leaves).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/server_harness.h"

namespace norvix::test {
namespace {

const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

nlohmann::json counters(std::uint16_t port) {
  return nlohmann::json::parse(http_request(port, "GET", "/__test/admission").body);
}

// Polls the counters until `done` holds (bounded: about 10 s), answering the last reading.
template <class Pred>
nlohmann::json wait_for_counters(std::uint16_t port, Pred done) {
  nlohmann::json c;
  for (int i = 0; i < 1000; ++i) {
    c = counters(port);
    if (done(c)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return c;
}

std::unique_ptr<HttpConnection> start_admit(std::uint16_t port, std::uint32_t prompt_tokens = 100) {
  auto conn = std::make_unique<HttpConnection>(port);
  conn->send(build_request("POST", "/__test/admit", kJson,
                           R"({"prompt_tokens":)" + std::to_string(prompt_tokens) + R"(,"max_tokens":100})"));
  return conn;
}

// Reads the admitted stream's head and first event.
void expect_admitted(HttpConnection& conn) {
  auto head = conn.read_head();
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(conn.read_chunk(), "data: admitted\n\n");
}

TEST(HttpAdmission, FourSlotsAndAQueueOfOne) {
  ServerHarness server({{"OLLAMA_NUM_PARALLEL", "4"},
                        {"OLLAMA_MAX_QUEUE", "1"},
                        {"VESMAR_ADMISSION_QUEUE_WAIT_TIMEOUT_MS", "1000"}});
  const auto port = server.port();
  std::vector<std::unique_ptr<HttpConnection>> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(start_admit(port));
    expect_admitted(*running.back());
  }
  auto fifth = start_admit(port);
  auto c = wait_for_counters(port, [](const auto& c) { return c["admitted"] == 5; });
  EXPECT_EQ(c["in_flight"], 4);
  EXPECT_EQ(c["queue_depth"], 1);
  EXPECT_EQ(c["max_admitted"], 5);

  // The sixth finds the queue full at once.
  auto sixth = http_request(port, "POST", "/__test/admit", kJson, R"({"prompt_tokens":1,"max_tokens":1})");
  EXPECT_EQ(sixth.status, 503);
  auto body = nlohmann::json::parse(sixth.body);
  EXPECT_EQ(body["error"]["type"], "service_unavailable");
  EXPECT_EQ(body["error"]["code"], "queue_full");
  EXPECT_TRUE(sixth.header("x-request-id").has_value());
  EXPECT_EQ(sixth.header("retry-after"), "1");  // overload passes: a client may come back

  // The fifth waits for a slot that never frees, then is refused.
  auto timed_out = fifth->read_reply();
  EXPECT_EQ(timed_out.status, 503);
  EXPECT_EQ(nlohmann::json::parse(timed_out.body)["error"]["code"], "queue_wait_timeout");
  EXPECT_EQ(timed_out.header("retry-after"), "1");

  // A request larger than the whole memory budget is refused before it
  // queues, as the client's to change: it could never be admitted.
  auto too_big = http_request(port, "POST", "/__test/admit", kJson, R"({"prompt_tokens":4000000000,"max_tokens":1})");
  EXPECT_EQ(too_big.status, 400);
  EXPECT_EQ(nlohmann::json::parse(too_big.body)["error"]["code"], "memory_budget_exceeded");
  EXPECT_EQ(nlohmann::json::parse(too_big.body)["error"]["type"], "invalid_request_error");
  EXPECT_FALSE(too_big.header("retry-after"));

  c = counters(port);
  EXPECT_EQ(c["admitted"], 4);
  EXPECT_EQ(c["queue_full_rejects"], 1);
  EXPECT_EQ(c["queue_wait_timeout_rejects"], 1);
  EXPECT_NE(server.log().find("inference admission: request rejected or timed out waiting"), std::string::npos);

  // Clients that leave (their connections reset) give their places back, running or queued.
  auto queued = start_admit(port);
  wait_for_counters(port, [](const auto& c) { return c["queue_depth"] == 1; });
  queued->abort();
  c = wait_for_counters(port, [](const auto& c) { return c["admitted"] == 4; });
  EXPECT_EQ(c["admitted"], 4);
  EXPECT_EQ(c["queue_depth"], 0);
  for (auto& r : running) r->abort();
  c = wait_for_counters(port, [](const auto& c) { return c["admitted"] == 0; });
  EXPECT_EQ(c["in_flight"], 0);
  EXPECT_EQ(c["memory_permits_available"], c["memory_budget_mb"].get<std::uint64_t>() / 64 +
                                                (c["memory_budget_mb"].get<std::uint64_t>() % 64 != 0 ? 1 : 0));
}

TEST(HttpShutdown, InFlightRequestsFinishBeforeTheServerStops) {
  ServerHarness server;
  HttpConnection idle(server.port());
  idle.send(build_request("GET", "/health"));
  EXPECT_EQ(idle.read_reply().status, 200);  // now an idle keep-alive connection

  // The slow request's wait starts once the stop has begun, so it is still
  // running when the stop begins, however slowly the stop arrives.
  HttpConnection slow(server.port());
  slow.send(build_request("GET", "/__test/slow?ms=200&after_stop=1"));
  const auto running = wait_for_counters(server.port(), [](const auto& c) { return c["slow_running"] == 1; });
  ASSERT_EQ(running["slow_running"], 1);
  // Joined (through the future) however the reads below end.
  auto stopped = std::async(std::launch::async, [&server] { return server.stop(); });
  auto reply = slow.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "done");
  EXPECT_EQ(reply.header("connection"), "close");
  EXPECT_TRUE(idle.peer_closed());
  EXPECT_EQ(stopped.get(), 0);
  const auto log = server.log();
  EXPECT_NE(log.find("OpenAI-compatible API server stopped"), std::string::npos) << log;
}

TEST(HttpShutdown, StopEndsRequestsThatOutliveTheGracePeriod) {
  ServerHarness server;
  auto held = start_admit(server.port());
  expect_admitted(*held);
  HttpConnection slow(server.port());  // a quick route, not watched for disconnects
  slow.send(build_request("GET", "/__test/slow?ms=3600000"));
  wait_for_counters(server.port(), [](const auto&) { return true; });
  EXPECT_EQ(server.stop(), 0);  // returns after the grace period, both requests cancelled
  EXPECT_TRUE(slow.peer_closed());
  // The stream cut by the stop ends with the stopping server's error event
  // and the body's proper end, not a bare close.
  std::string rest;
  while (auto chunk = held->read_chunk()) rest += *chunk;
  EXPECT_NE(rest.find(R"("code":"server_shutting_down")"), std::string::npos) << rest;
}

}  // namespace
}  // namespace norvix::test
