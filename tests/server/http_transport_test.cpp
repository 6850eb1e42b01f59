// The HTTP transport over real loopback connections against the harness:
// time-outs for heads, bodies and idle keep-alive connections, the connection
// cap, answers to heads that cannot be served, request framing, clients that
// half-close, and the request-id log span.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/server_harness.h"

namespace norvix::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Small transport bounds, so that a slow client is dropped within a test.
ServerHarness& short_timeout_server() {
  static ServerHarness server({{"NORVIX_HARNESS_HEAD_TIMEOUT_MS", "300"},
                               {"NORVIX_HARNESS_BODY_TIMEOUT_MS", "300"},
                               {"NORVIX_HARNESS_IDLE_TIMEOUT_MS", "300"}});
  return server;
}

// A keep-alive connection may wait long for its next request, but once that
// request has begun its head still has the short time-out.
ServerHarness& long_idle_server() {
  static ServerHarness server({{"NORVIX_HARNESS_HEAD_TIMEOUT_MS", "300"},
                               {"NORVIX_HARNESS_BODY_TIMEOUT_MS", "300"},
                               {"NORVIX_HARNESS_IDLE_TIMEOUT_MS", "600000"}});
  return server;
}

std::string api_error_type(const HttpReply& r) {
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("error")) return "not an API error: " + r.body;
  return body["error"]["type"].get<std::string>();
}

TEST(HttpTransportTimeouts, SlowOrSilentClientsAreDisconnected) {
  struct Case {
    const char* name;
    std::string sent;        // sent at once
    std::string trickled;    // then one line at a time, a pause after each
    bool answer_first;       // a complete request is answered before the wait
    ServerHarness& (*server)() = short_timeout_server;
    int idle_ms = 0;         // a wait, shorter than the idle time-out, before the trickle
  };
  std::string many_lines;
  for (int i = 0; i < 40; ++i) many_lines += "X-Slow-" + std::to_string(i) + ": 1\r\n";
  const std::string slow_head_start = "GET /health HTTP/1.1\r\nHost: localhost\r\n";
  const Case cases[] = {
      {"idle keep-alive after an answer", build_request("GET", "/health"), "", true},
      {"connection that never sends", "", "", false},
      {"head sent a line at a time", slow_head_start, many_lines, false},
      {"body that stops short",
       "POST /__test/json HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":",
       "", false},
      {"next head sent a line at a time on a long-idle connection", build_request("GET", "/health"),
       slow_head_start + many_lines, true, long_idle_server, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(c.server().port());
    if (!c.sent.empty()) conn.send(c.sent);
    if (c.answer_first) {
      EXPECT_EQ(conn.read_reply().status, 200);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(c.idle_ms));
    bool refused_midway = false;
    std::string_view rest = c.trickled;
    while (!rest.empty() && !refused_midway) {
      const auto line_end = rest.find('\n') + 1;
      try {
        conn.send(rest.substr(0, line_end));
      } catch (const std::runtime_error&) {
        refused_midway = true;
      }
      rest.remove_prefix(line_end);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!c.trickled.empty() && !refused_midway) conn.send("\r\n");
    EXPECT_TRUE(conn.peer_closed());
  }
  // The servers themselves keep serving.
  EXPECT_EQ(http_request(short_timeout_server().port(), "GET", "/health").status, 200);
  EXPECT_EQ(http_request(long_idle_server().port(), "GET", "/health").status, 200);
}

TEST(HttpTransportCap, ConnectionsBeyondTheCapAreRefusedAndServingGoesOn) {
  ServerHarness server(EnvOverrides{{"NORVIX_HARNESS_MAX_CONNECTIONS", "2"}});
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<HttpConnection>(server.port()));
    held.back()->send(build_request("GET", "/health"));
    ASSERT_EQ(held.back()->read_reply().status, 200);
  }
  HttpConnection third(server.port());
  third.send(build_request("GET", "/health"));
  auto refused = third.read_reply();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(api_error_type(refused), "service_unavailable");
  EXPECT_TRUE(third.peer_closed());

  // Held connections are still served, and a freed place is taken again.
  held[1]->send(build_request("GET", "/health"));
  EXPECT_EQ(held[1]->read_reply().status, 200);
  held[0]->close();
  int status = 0;
  for (int attempt = 0; attempt < 200 && status != 200; ++attempt) {
    status = http_request(server.port(), "GET", "/health").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
}

TEST(HttpTransportRefusals, UnservableRequestsAreAnsweredThenClosed) {
  const auto port = shared_server_harness().port();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string huge_header = "X-Big: " + std::string(70 * 1024, 'a') + "\r\n";
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const Case cases[] = {
      {"malformed request line", "GET /health HTTP/1.1 extra\r\nHost: localhost\r\n\r\n", 400},
      {"not HTTP at all", "\x01\x02\x03 hello\r\n\r\n", 400},
      {"head over the limit", "GET /health HTTP/1.1\r\nHost: localhost\r\n" + huge_header + "\r\n", 431},
      {"unknown transfer coding",
       "POST /__test/json HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip\r\n\r\n" +
           smuggled,
       501},
      {"unknown coding before chunked",
       "POST /__test/json HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
       501},
      {"chunked not last",
       "POST /__test/json HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       400},
      {"chunked beside a length",
       "POST /__test/json HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" +
           smuggled,
       400},
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n" + smuggled, 400},
      {"two Host headers", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + smuggled, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(port);
    conn.send(c.request);
    auto reply = conn.read_reply();
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_TRUE(conn.peer_closed()) << "a request after it was served";
  }

  // HTTP/1.0 needs no Host.
  HttpConnection old(port);
  old.send("GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.read_reply().status, 200);

  auto fault = http_request(port, "GET", "/__test/throw");
  EXPECT_EQ(fault.status, 500);
  EXPECT_EQ(fault.header("content-type"), "application/json");
  EXPECT_EQ(fault.body, R"({"error":{"message":"Internal server error","type":"internal_error","code":"internal_error"}})");
}

TEST(HttpTransportHalfClose, ClientThatStopsSendingStillGetsItsAnswer) {
  // A watched route that takes a moment: the end of the client's input while
  // it runs is not a departure.
  HttpConnection conn(shared_server_harness().port());
  conn.send(build_request("POST", "/__test/slow?ms=300", {}, std::string_view("x")));
  conn.shutdown_write();
  auto reply = conn.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "done");
}

TEST(HttpRequestSpan, HandlerLogLinesCarryTheRequestId) {
  TempDir dir;
  const auto key_file = dir.path() / "key";
  ServerHarness server({{"VESMAR_LOG", "info,tarvel::server::request_id=debug"},
                        {"NO_COLOR", "1"},
                        {"NORVIX_HARNESS_API_KEY_FILE", key_file.string()}});
  const auto key = read_file(key_file);
  // A line on the connection's thread, before and after the handler waits.
  ASSERT_EQ(http_request(server.port(), "GET", "/__test/log", {{"X-Request-Id", "span-probe-1"}}).status, 200);
  // An audit line written by a job on the blocking pool.
  auto created = http_request(server.port(), "POST", "/api/v1/keys",
                              {{"Content-Type", "application/json"},
                               {"Authorization", "Bearer " + key},
                               {"X-Request-Id", "span-probe-2"}},
                              std::string_view(R"({"name":"spanned"})"));
  ASSERT_EQ(created.status, 200) << created.body;
  const auto log = server.log();
  auto line_with = [&log](std::string_view text) {
    const auto at = log.find(text);
    if (at == std::string::npos) return std::string("missing: ") + std::string(text);
    const auto begin = log.rfind('\n', at) + 1;
    return log.substr(begin, log.find('\n', at) - begin);
  };
  for (const char* probe : {"probe before wait", "probe after wait"}) {
    EXPECT_NE(line_with(probe).find("http_request{request_id=span-probe-1}"), std::string::npos) << line_with(probe);
  }
  EXPECT_NE(line_with("name=spanned").find("http_request{request_id=span-probe-2}"), std::string::npos)
      << line_with("name=spanned");
}

}  // namespace
}  // namespace norvix::test
