#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "downloads/file_fetch.h"
#include "downloads/http_client.h"
#include "support/download_fixture.h"
#include "support/loopback_port.h"
#include "support/loopback_server.h"

namespace norvix {
namespace {

using test::DownloadFixture;

TEST(ProbeRemoteSize, LearnsTheSizeFromHeadOrARangedGet) {
  DownloadFixture server;
  struct Case {
    const char* name;
    nlohmann::json spec;
    RemoteSize want;
    std::vector<std::string> requests;  // method and range of each request, in order
  };
  const Case cases[] = {
      {"plain", {{"size", 5000}}, {true, 5000}, {"HEAD "}},
      {"head405", {{"size", 5000}, {"head_405", true}}, {true, 5000}, {"HEAD ", "GET bytes=0-0"}},
      // The range is ignored and the length is large: the body is not read.
      {"huge", {{"size", 2000000000}, {"head_405", true}, {"ignore_range", true}},
       {true, 2000000000}, {"HEAD ", "GET bytes=0-0"}},
      {"small-ignored", {{"size", 1000}, {"head_405", true}, {"ignore_range", true}}, {true, 1000},
       {"HEAD ", "GET bytes=0-0"}},
      {"no-length", {{"size", 3000}, {"no_length", true}, {"ignore_range", true}}, {false, 0},
       {"HEAD ", "GET bytes=0-0"}},
      {"missing", {{"size", 10}, {"force_status", 404}}, {false, 0}, {"HEAD ", "GET bytes=0-0"}},
  };
  DownloadHttpClient client;
  for (const auto& c : cases) {
    server.add_file(c.name, c.spec);
    server.clear_log();
    RemoteSize got = probe_remote_size(client, server.url(c.name));
    EXPECT_EQ(got.found, c.want.found) << c.name;
    EXPECT_EQ(got.size, c.want.size) << c.name;
    std::vector<std::string> seen;
    for (const auto& r : server.requests()) seen.push_back(r.method + " " + r.range);
    EXPECT_EQ(seen, c.requests) << c.name;
  }

  // A refused URL makes no request at all.
  server.clear_log();
  EXPECT_FALSE(probe_remote_size(client, "http://127.0.0.2:" + std::to_string(server.port()) + "/files/plain").found);
  EXPECT_TRUE(server.requests().empty());
}

// A request that gets no answer says which kind of failure ended it, so a
// message can name it; the error keeps libcurl's own detail.
TEST(HttpFailureKind, NamesTimeOutRefusalAndTls) {
  // Accepts and answers nothing until the client goes away.
  test::LoopbackServer silent([](int fd) {
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  // Speaks plain HTTP where a TLS handshake is expected.
  test::LoopbackServer plain([](int fd) {
    char buf[256];
    (void)::recv(fd, buf, sizeof buf, 0);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  });
  const auto at = [](const char* scheme, int port) { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/"; };
  struct Case {
    const char* name;
    std::string url;
    FetchFailure want;
  };
  const Case cases[] = {
      {"silent", at("http", silent.port()), FetchFailure::TimedOut},
      {"closed port", at("http", test::free_loopback_port()), FetchFailure::ConnectFailed},
      {"plain http under https", at("https", plain.port()), FetchFailure::Tls},
  };
  DownloadClientConfig config;
  config.connect_timeout = std::chrono::seconds(1);
  config.total_timeout = std::chrono::seconds(1);
  config.allow_list.https_hosts.push_back("127.0.0.1");
  DownloadHttpClient client(config);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FetchOutcome out = client.head(c.url);
    EXPECT_EQ(out.head.status, 0);
    EXPECT_EQ(out.failure, c.want);
    EXPECT_FALSE(out.error.empty());
  }
  // One the allow-list refuses fails before any request, as another kind.
  const FetchOutcome refused = client.head("https://example.org/");
  EXPECT_EQ(refused.failure, FetchFailure::Other);
  EXPECT_EQ(refused.end, FetchEnd::RedirectRefused);
}

TEST(HttpHeaderValues, ContentRangeAndLength) {
  HttpHead h;
  h.headers["content-range"] = "bytes 0-0/123456789";
  h.headers["content-length"] = "1";
  EXPECT_EQ(h.content_range_total(), 123456789u);
  EXPECT_EQ(h.content_range_start(), 0u);
  EXPECT_EQ(h.content_length(), 1u);
  h.headers["content-range"] = "bytes 0-0/*";
  EXPECT_FALSE(h.content_range_total().has_value());
  h.headers["content-length"] = "12x";
  EXPECT_FALSE(h.content_length().has_value());
  EXPECT_EQ(status_text(403), "403 Forbidden");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HttpErrorText, LongUrlsAreCutAtACharacterBoundary) {
  EXPECT_EQ(http_error_text(404, " https://hf-mirror.com/x "), "HTTP错误: 404 Not Found — https://hf-mirror.com/x");
  // 179 ASCII bytes, then a three-byte character straddling byte 180.
  std::string url = "https://hf-mirror.com/" + std::string(157, 'a') + "模型.gguf";
  ASSERT_EQ(url.size(), 179u + 6u + 5u);
  EXPECT_EQ(http_error_text(500, url),
            "HTTP错误: 500 Internal Server Error — " + url.substr(0, 179) + "…");
  std::string exact = "https://hf-mirror.com/" + std::string(158, 'b');  // 180 bytes: kept whole
  EXPECT_EQ(http_error_text(403, exact), "HTTP错误: 403 Forbidden — " + exact);
}

}  // namespace
}  // namespace norvix
