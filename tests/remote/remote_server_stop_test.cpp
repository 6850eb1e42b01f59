// Stopping the remote HTTPS server while requests are still running: past the
// grace period a chat on the worker is answered 503 over TLS, as the plain
// server answers it, instead of a connection closed without a byte; streams
// still waiting for the worker leave nothing behind that their late start
// could resume into (ASan watches).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/chat_harness.h"
#include "support/http_client.h"
#include "support/tls_fixture.h"

namespace norvix::test {
namespace {

TEST(RemoteHttpsStop, AChatStillRunningWhenTheGraceEndsIsAnswered503OverTls) {
  TestCa ca;
  TempDir remote;
  ca.issue(remote / "remote_ssl/fullchain.pem", remote / "remote_ssl/privkey.pem", 78);
  ChatServer server({{"NORVIX_HARNESS_REMOTE_DATA_DIR", remote.path().string()},
                     {"VESMAR_LEGACY_NONSTREAM_MICROBATCH", "0"}});
  const auto https_port = server.harness().https_port();
  ASSERT_NE(https_port, 0);
  const std::string body = chat_body("late 30", false);
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                              server.key() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  TlsExchange reply;
  std::thread client([&] { reply = tls_exchange(https_port, ca.root_file(), request); });
  // The remote server shares the admission set: the chat is admitted once it
  // reaches the worker exchange.
  const auto admission = wait_for_probe(server.port(), "/__test/admission",
                                        [](const nlohmann::json& c) { return c["in_flight"] == 1; });
  EXPECT_EQ(admission["in_flight"], 1);
  const int exit_code = server.harness().stop();
  client.join();
  const auto log = server.harness().log();
  EXPECT_EQ(exit_code, 0) << log;
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  ASSERT_TRUE(reply.connected) << reply.error;
  ASSERT_TRUE(reply.response.starts_with("HTTP/1.1 503 ")) << reply.response;
  EXPECT_NE(reply.response.find("\r\nConnection: close\r\n"), std::string::npos) << reply.response;
  const auto body_start = reply.response.find("\r\n\r\n");
  ASSERT_NE(body_start, std::string::npos);
  const auto error = nlohmann::json::parse(reply.response.substr(body_start + 4))["error"];
  EXPECT_EQ(error["type"], "service_unavailable");
  EXPECT_EQ(error["code"], "server_shutting_down");
}

// Streams waiting in the shared batch for the worker's slot when the server
// stops: their session starts after the TLS connections have gone.
TEST(RemoteHttpsStop, StreamsWaitingInTheBatchWhenTheServerStops) {
  TestCa ca;
  TempDir remote;
  ca.issue(remote / "remote_ssl/fullchain.pem", remote / "remote_ssl/privkey.pem", 79);
  ChatServer server({{"NORVIX_HARNESS_REMOTE_DATA_DIR", remote.path().string()}});
  const auto https_port = server.harness().https_port();
  ASSERT_NE(https_port, 0);
  ASSERT_EQ(post_chat(server.port(), server.key(), chat_body("warm", false)).status, 200);
  HttpConnection hold(server.port());
  hold.send(build_request("POST", "/__test/hold_resident", json_headers(std::nullopt), std::string("{}")));
  ASSERT_EQ(hold.read_head().status, 200);
  ASSERT_EQ(read_events(hold, 1).data, std::vector<std::string>{"held"});
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    const std::string body = chat_body("waiting " + std::to_string(i), true);
    const std::string request = build_request("POST", "/v1/chat/completions", json_headers(server.key()), body);
    clients.emplace_back([&ca, https_port, request] { (void)tls_exchange(https_port, ca.root_file(), request); });
  }
  const auto batched = wait_for_probe(server.port(), "/__test/batched",
                                      [](const nlohmann::json& j) { return j["batched_streams"] == 2; });
  EXPECT_EQ(batched["batched_streams"], 2);
  const int exit_code = server.harness().stop();
  for (auto& c : clients) c.join();
  const auto log = server.harness().log();
  EXPECT_EQ(exit_code, 0) << log;
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

}  // namespace
}  // namespace norvix::test
