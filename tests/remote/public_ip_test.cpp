// The public-IP lookup against a loopback echo that answers as each case says.
#include "remote/public_ip.h"

#include <gtest/gtest.h>

#include "support/loopback_server.h"

namespace norvix {
namespace {

TEST(PublicIp, OnlyAShortSuccessfulDottedAddressCounts) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {200, "1.2.3.4\n", "1.2.3.4"},
      {200, " 203.0.113.9 ", "203.0.113.9"},
      {500, "1.2.3.4", std::nullopt},
      {302, "1.2.3.4", std::nullopt},
      {200, "<html><body>1.2.3.4</body></html>", std::nullopt},
      {200, std::string(100, '1'), std::nullopt},
      {200, "1.2.3.4" + std::string(70, ' '), std::nullopt},
      {200, "::1", std::nullopt},
      {200, "1.2.3.256", std::nullopt},
      {200, "", std::nullopt},
  };
  for (const auto& c : cases) {
    test::LoopbackServer echo([&](int fd) {
      if (!test::LoopbackServer::read_head(fd)) return;
      test::LoopbackServer::send_all(fd, "HTTP/1.1 " + std::to_string(c.status) + " X\r\nContent-Length: " +
                                             std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n" + c.body);
    });
    RemoteSettings settings;
    settings.public_ip_url = "http://127.0.0.1:" + std::to_string(echo.port()) + "/";
    EXPECT_EQ(lookup_public_ipv4(settings), c.address) << c.status << " " << c.body;
  }
  RemoteSettings closed;
  closed.public_ip_url = "http://127.0.0.1:9/";
  EXPECT_EQ(lookup_public_ipv4(closed), std::nullopt);
}

}  // namespace
}  // namespace norvix
