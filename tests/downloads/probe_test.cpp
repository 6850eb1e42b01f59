#include <gtest/gtest.h>

#include "downloads/file_fetch.h"
#include "downloads/http_client.h"
#include "support/download_fixture.h"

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
