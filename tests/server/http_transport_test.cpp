// The HTTP transport over real loopback connections against the harness:
// time-outs for heads, bodies and idle keep-alive connections, the connection
// cap and what its refusals cost, answers to heads that cannot be served,
// request framing, clients that half-close, and the request-id log span.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/http/connection.h"
#include "support/http_client.h"
#include "support/server_harness.h"
#include "support/tls_fixture.h"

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

// The descriptors a process holds open.
std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// A process's resident memory in KiB (VmRSS), 0 when it cannot be read.
std::size_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// A loopback connection that sends a byte at a time, as a slow client does;
// a send that fails (the server closed it) ends its sending.
class SlowSender {
 public:
  SlowSender(std::uint16_t port, std::string bytes) : bytes_(std::move(bytes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) open_ = false;
  }
  ~SlowSender() { ::close(fd_); }
  SlowSender(const SlowSender&) = delete;
  SlowSender& operator=(const SlowSender&) = delete;
  void send_one() {
    if (!open_) return;
    const char byte = next_ < bytes_.size() ? bytes_[next_++] : '\0';
    open_ = ::send(fd_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
  }

 private:
  int fd_ = -1;
  bool open_ = true;
  std::string bytes_;
  std::size_t next_ = 0;
};

// Many clients past a small cap, each sending a byte every 200 ms: the
// refusals hold a bounded number of descriptors and little memory while the
// senders go on, and a stop does not wait for them.
TEST(HttpTransportCap, SlowSendersPastTheCapHoldNeitherDescriptorsNorMemoryNorTheStop) {
  struct Road {
    const char* name;
    bool https;
    std::string trickle;  // what a slow sender sends, a byte at a time, then zeros
  };
  const Road roads[] = {
      {"plain", false, "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\n"},
      // The header of a TLS record of 512 bytes: a handshake that waits for the rest.
      {"https", true, std::string("\x16\x03\x01\x02\x00", 5)},
  };
  constexpr std::size_t kCap = 2;
  constexpr std::size_t kSenders = 600;
  constexpr std::size_t kSpareDescriptors = 8;  // accepts in passing, the log, the stop's own
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    TestCa ca;
    TempDir remote;
    EnvOverrides env{{"NORVIX_HARNESS_MAX_CONNECTIONS", std::to_string(kCap)}};
    if (road.https) {
      ca.issue(remote / "remote_ssl/fullchain.pem", remote / "remote_ssl/privkey.pem", 82);
      env.emplace_back("NORVIX_HARNESS_REMOTE_DATA_DIR", remote.path().string());
    }
    ServerHarness server(env);
    const auto port = road.https ? server.https_port() : server.port();
    ASSERT_NE(port, 0);
    // The held connections fill the cap; a refusal shows they are counted.
    std::vector<std::unique_ptr<SlowSender>> held;
    for (std::size_t i = 0; i < kCap; ++i) held.push_back(std::make_unique<SlowSender>(port, ""));
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
      if (road.https) {
        refused = tls_exchange(port, ca.root_file(), build_request("GET", "/health")).response.find(" 503 ") !=
                  std::string::npos;
      } else {
        refused = http_request(port, "GET", "/health").status == 503;
      }
      if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(refused);
    const auto base_fds = open_descriptors(server.pid());
    const auto base_kib = resident_kib(server.pid());

    std::vector<std::unique_ptr<SlowSender>> senders;
    std::size_t most_fds = 0;
    std::size_t most_kib = 0;
    auto trickle_round = [&] {
      for (auto& sender : senders) sender->send_one();
    };
    for (std::size_t i = 0; i < kSenders; ++i) {
      senders.push_back(std::make_unique<SlowSender>(port, road.trickle));
      if (i % 20 == 0) most_fds = std::max(most_fds, open_descriptors(server.pid()));
    }
    for (int round = 0; round < 15; ++round) {
      trickle_round();
      most_fds = std::max(most_fds, open_descriptors(server.pid()));
      most_kib = std::max(most_kib, resident_kib(server.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_LE(most_fds, base_fds + kMaxRefusals + kSpareDescriptors) << "from " << base_fds;
    // A refused connection costs no buffer of its own.
    EXPECT_LE(most_kib, base_kib + kSenders * 16) << "KiB, from " << base_kib;

    // The stop, with the senders still sending, keeps the bound it has without them.
    std::atomic<bool> trickling = true;
    std::thread trickler([&] {
      while (trickling) {
        trickle_round();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    const auto stop_start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop(), 0);
    const auto stop_took = std::chrono::steady_clock::now() - stop_start;
    trickling = false;
    trickler.join();
    EXPECT_LT(stop_took, std::chrono::seconds(kShutdownGraceSeconds + 2));
  }
}

// While one connection's large body is worked on (parsed, checked, refused),
// the server's other connections are answered: none waits for it. Enough
// neighbours that some share the large body's connection thread. Each
// neighbour asks for /health over and over; its longest wait for an answer
// while the large request was in the server must be a small part of that time.
TEST(HttpTransportLargeBody, NeighboursAreAnsweredWhileALargeBodyIsWorkedOn) {
  struct Road {
    const char* name;
    const char* path;
    const char* member;  // the member that carries the large text
    const char* wrap_open;
    const char* wrap_close;
  };
  const Road roads[] = {
      {"chat", "/v1/chat/completions", "messages", R"([{"role":"user","content":")", R"("}])"},
      {"completions", "/v1/completions", "prompt", "\"", "\""},
      {"embeddings", "/v1/embeddings", "input", "\"", "\""},
  };
  constexpr std::size_t kNeighbours = 8;  // twice the most connection threads a server has
  const std::string text(8u << 20, 'a');
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    ServerHarness server;
    const std::string body = std::string(R"({"model":"tiny",")") + road.member + "\":" + road.wrap_open + text +
                             road.wrap_close + "}";
    const auto request =
        build_request("POST", road.path, {{"Content-Type", "application/json"}}, std::string_view(body));
    HttpConnection large(server.port());
    std::vector<std::unique_ptr<HttpConnection>> neighbours;
    for (std::size_t i = 0; i < kNeighbours; ++i) {
      neighbours.push_back(std::make_unique<HttpConnection>(server.port()));
      neighbours.back()->send(build_request("GET", "/health"));
      ASSERT_EQ(neighbours.back()->read_reply().status, 200);
    }
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> asking = true;
    std::vector<std::vector<Clock::time_point>> answered(kNeighbours);
    std::vector<std::thread> askers;
    for (std::size_t i = 0; i < kNeighbours; ++i) {
      askers.emplace_back([&, i] {
        while (asking) {
          neighbours[i]->send(build_request("GET", "/health"));
          if (neighbours[i]->read_reply().status != 200) return;
          answered[i].push_back(Clock::now());
        }
      });
    }
    large.send(request);
    const auto sent = Clock::now();
    const auto reply = large.read_reply();
    const auto replied = Clock::now();
    asking = false;
    for (auto& asker : askers) asker.join();
    EXPECT_GE(reply.status, 400) << reply.body.substr(0, 200);
    for (std::size_t i = 0; i < kNeighbours; ++i) {
      SCOPED_TRACE("neighbour " + std::to_string(i));
      auto last = sent;
      Clock::duration longest{};
      for (const auto at : answered[i]) {
        if (at <= sent) continue;
        longest = std::max(longest, std::min(at, replied) - last);
        last = std::min(at, replied);
      }
      longest = std::max(longest, replied - last);
      EXPECT_LT(longest * 3, replied - sent)
          << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms of "
          << std::chrono::duration_cast<std::chrono::milliseconds>(replied - sent).count() << " ms";
    }
  }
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

TEST(HttpTransportHalfClose, TheEndOfInputIsADepartureOnlyWhereTheRouteWatches) {
  // A watched route (inference) is watched while its answer is computed: a
  // client that ends its input there (an SDK closing its connection when its
  // own time-out passes) has gone, and its request ends unanswered at once.
  // A route that is not watched still answers a client that stopped sending.
  struct Case {
    const char* name;
    std::string request;
    bool answered;
  };
  const Case cases[] = {
      {"watched: POST", build_request("POST", "/__test/slow?ms=20000", {}, std::string_view("x")), false},
      {"not watched: GET", build_request("GET", "/__test/slow?ms=300"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(shared_server_harness().port());
    conn.set_read_timeout(std::chrono::seconds(10));
    conn.send(c.request);
    conn.shutdown_write();
    if (c.answered) {
      auto reply = conn.read_reply();
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, "done");
    } else {
      // Within the read time-out, long before the handler's 20 s.
      bool closed = false;
      EXPECT_NO_THROW(closed = conn.peer_closed()) << "the server kept computing for a client that left";
      EXPECT_TRUE(closed) << "the server answered a client that left";
    }
  }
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
