// Stopping the remote HTTPS server while a chat is still running on the
// worker: past the grace period the request is answered 503 over TLS, as the
// plain server answers it, instead of a connection closed without a byte.
// (Streams still waiting for the worker at a stop: tests/server/server_stop_test.cpp.)
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "support/chat_harness.h"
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

}  // namespace
}  // namespace norvix::test
