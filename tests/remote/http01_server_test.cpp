// The HTTP-01 challenge listener: the one route answers exactly the expected
// token with the key authorization, everything else 404; a slow client does
// not hold another; the port is free again once it stops.
#include "remote/http01_server.h"

#include <gtest/gtest.h>

#include "support/http_client.h"

namespace norvix {
namespace {

constexpr const char* kToken = "Xy9_tok-EN";
constexpr const char* kKeyAuthorization = "Xy9_tok-EN.thumbPRINT_-abc";

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

TEST(Http01Server, AnswersOnlyTheExactTokenWithTheKeyAuthorization) {
  auto server = Http01Server::start("127.0.0.1:0", kToken, kKeyAuthorization);
  ASSERT_TRUE(server.ok()) << server.error();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/.well-known/acme-challenge/Xy9_tok-EN", 200, kKeyAuthorization},
      {"/.well-known/acme-challenge/xy9_tok-en", 404, ""},
      {"/.well-known/acme-challenge/XY9_TOK-EN", 404, ""},
      {"/.well-known/acme-challenge/Xy9_tok-E", 404, ""},
      {"/.well-known/acme-challenge/Xy9_tok-EN.", 404, ""},
      {"/.well-known/acme-challenge/", 404, ""},
      {"/.well-known/acme-challenge/Xy9_tok-EN/x", 404, ""},
      {"/Xy9_tok-EN", 404, ""},
  };
  for (const auto& c : cases) {
    test::HttpConnection conn(server->port());
    conn.send(get(c.target));
    const auto reply = conn.read_reply();
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body);
      EXPECT_EQ(reply.header("content-type"), "text/plain");
    }
  }
}

TEST(Http01Server, ASlowClientDoesNotHoldAnother) {
  auto server = Http01Server::start("127.0.0.1:0", kToken, kKeyAuthorization);
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string request = get("/.well-known/acme-challenge/Xy9_tok-EN");
  test::HttpConnection slow(server->port());
  slow.send(request.substr(0, 20));
  test::HttpConnection quick(server->port());
  quick.send(request);
  const auto first = quick.read_reply();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, kKeyAuthorization);
  slow.send(request.substr(20));
  const auto second = slow.read_reply();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, kKeyAuthorization);
}

TEST(Http01Server, BindFailuresNameTheAddressAndStopFreesThePort) {
  auto server = Http01Server::start("127.0.0.1:0", kToken, kKeyAuthorization);
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string address = "127.0.0.1:" + std::to_string(server->port());
  auto taken = Http01Server::start(address, kToken, kKeyAuthorization);
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().find(address), std::string::npos) << taken.error();

  server->stop();
  auto again = Http01Server::start(address, kToken, kKeyAuthorization);
  EXPECT_TRUE(again.ok()) << again.error();

  for (const char* bad : {"localhost:80", "0.0.0.0", "0.0.0.0:65536", "0.0.0.0:http", "[::1]:80"}) {
    auto r = Http01Server::start(bad, kToken, kKeyAuthorization);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find(bad), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace norvix
