// A request refused before its body is read (too large: 413; a bad key: 401)
// from a client that sends the whole body before it reads anything, over the
// plain and the HTTPS server of one harness: the client gets the status, never
// a reset that would make it retry with the whole body again. The server
// answers, stops sending and reads the rest away before it closes.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/chat_harness.h"
#include "support/http_client.h"
#include "support/tls_fixture.h"

namespace norvix::test {
namespace {

// A megabyte over the server's default body limit.
constexpr std::size_t kBodyBytes = 33u * 1024u * 1024u;

struct Road {
  const char* name;
  bool tls;
};
constexpr Road kRoads[] = {{"plain", false}, {"tls", true}};

struct Refusal {
  const char* name;
  bool good_key;
  const char* status_line;
};
constexpr Refusal kRefusals[] = {{"too large", true, "HTTP/1.1 413 "}, {"bad key", false, "HTTP/1.1 401 "}};

class RefusedBody : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCa();
    remote_ = new TempDir();
    ca_->issue(*remote_ / "remote_ssl/fullchain.pem", *remote_ / "remote_ssl/privkey.pem", 81);
    server_ = new ChatServer({{"NORVIX_HARNESS_REMOTE_DATA_DIR", remote_->path().string()}});
    body_ = new std::string(kBodyBytes, 'x');
  }
  static void TearDownTestSuite() {
    delete body_;
    delete server_;
    delete remote_;
    delete ca_;
  }

  static std::string request(const Refusal& refusal) {
    return build_request("POST", "/v1/chat/completions",
                         json_headers(refusal.good_key ? server_->key() : std::string("sk-not-a-key")), *body_);
  }

  // Sends the whole request, then reads: what arrived before the connection
  // ended, or the failure text.
  static std::string exchange(const Road& road, const std::string& raw) {
    if (road.tls) {
      const auto got = tls_exchange(server_->harness().https_port(), ca_->root_file(), raw);
      return got.connected ? got.response : "tls: " + got.error;
    }
    try {
      HttpConnection conn(server_->port());
      conn.send(raw);
      const auto reply = conn.read_reply();
      return "HTTP/1.1 " + std::to_string(reply.status) + " ";
    } catch (const std::runtime_error& e) {
      return std::string("plain: ") + e.what();
    }
  }

  static TestCa* ca_;
  static TempDir* remote_;
  static ChatServer* server_;
  static std::string* body_;
};
TestCa* RefusedBody::ca_ = nullptr;
TempDir* RefusedBody::remote_ = nullptr;
ChatServer* RefusedBody::server_ = nullptr;
std::string* RefusedBody::body_ = nullptr;

TEST_F(RefusedBody, TheStatusArrivesAfterTheWholeBodyWasSent) {
  ASSERT_NE(server_->harness().https_port(), 0);
  for (const auto& road : kRoads) {
    for (const auto& refusal : kRefusals) {
      SCOPED_TRACE(std::string(road.name) + ", " + refusal.name);
      const auto raw = request(refusal);
      for (int i = 0; i < 3; ++i) {
        const auto got = exchange(road, raw);
        EXPECT_TRUE(got.starts_with(refusal.status_line)) << i << ": " << got.substr(0, 200);
      }
    }
  }
}

TEST_F(RefusedBody, ManyClientsAtOnceAllGetTheirStatus) {
  ASSERT_NE(server_->harness().https_port(), 0);
  const std::string raw = request(kRefusals[0]);
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < 6; ++i) {
    for (const auto& road : kRoads) clients.push_back(std::async(std::launch::async, [&raw, road] {
      return exchange(road, raw);
    }));
  }
  for (auto& c : clients) {
    const auto got = c.get();
    EXPECT_TRUE(got.starts_with(kRefusals[0].status_line)) << got.substr(0, 200);
  }
}

}  // namespace
}  // namespace norvix::test
