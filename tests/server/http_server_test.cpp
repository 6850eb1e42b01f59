// The HTTP server over real loopback connections, driven through the test harness.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/server_harness.h"

namespace norvix::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers kJson = {{"Content-Type", "application/json"}};

// Vendor and request id are checked for presence only. Tests call this for refusals and streamed
// answers as well as plain ones, since the headers belong on those too.
void expect_product_headers(const HttpReply& r) {
  EXPECT_EQ(r.header("x-norvix-product"), "Norvix");
  EXPECT_EQ(r.header("x-norvix-version"), "1.0.6");
  EXPECT_TRUE(r.header("x-norvix-vendor").has_value());
  EXPECT_TRUE(r.header("x-request-id").has_value());
}

// The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
// Upper-case digits do not match. The pattern is static so that it is compiled once.
bool is_uuid_v4(const std::string& s) {
  static const std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(s, re);
}

// Tests built on this fixture talk to one shared server, so none of them may depend on settings of
// its own. Those that need a special environment are plain TESTs that start their own
// ServerHarness.
class HttpServerTest : public ::testing::Test {
 protected:
  static std::uint16_t port() { return shared_server_harness().port(); }
};

TEST_F(HttpServerTest, HealthRoutes) {
  auto plain = http_request(port(), "GET", "/health");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "OK");
  EXPECT_EQ(plain.header("content-type"), "text/plain; charset=utf-8");
  expect_product_headers(plain);

  // HEAD announces the length that GET would send, 2 for "OK", but carries no body.
  auto head = http_request(port(), "HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "2");
  EXPECT_EQ(head.body, "");

  // The query string plays no part in finding the route.
  auto json = http_request(port(), "GET", "/api/v1/health?x=1");
  ASSERT_EQ(json.status, 200);
  EXPECT_EQ(json.header("content-type"), "application/json");
  // The keys come in ascending order. The fraction of a second may be absent or have 3, 6 or 9
  // digits, and the zone is written +00:00, not Z.
  EXPECT_TRUE(std::regex_match(
      json.body, std::regex(R"(\{"service":"norvix","status":"ok","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00","version":"1\.0\.6"\})")))
      << json.body;
}

TEST_F(HttpServerTest, UnknownPathAndMethodStillCarryTheHeaders) {
  auto missing = http_request(port(), "GET", "/v2/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  expect_product_headers(missing);

  // The path exists but the method does not, so this is 405 and not 404. The Allow header lists
  // HEAD beside GET. The CORS expose header is there although the request gives no Origin.
  auto wrong = http_request(port(), "DELETE", "/health");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("allow"), "GET,HEAD");
  EXPECT_EQ(wrong.body, "");
  expect_product_headers(wrong);
  EXPECT_EQ(wrong.header("access-control-expose-headers"),
            "x-norvix-product,x-norvix-vendor,x-norvix-version,x-request-id");
}

TEST_F(HttpServerTest, RequestIdIsEchoedTrimmedOrGenerated) {
  auto given = http_request(port(), "GET", "/health", {{"X-Request-Id", "  abc-123  "}});
  EXPECT_EQ(given.header("x-request-id"), "abc-123");
  // An id of blanks alone is empty after trimming and counts as not given, so the server makes
  // one.
  auto blank = http_request(port(), "GET", "/health", {{"X-Request-Id", "   "}});
  EXPECT_TRUE(is_uuid_v4(blank.header("x-request-id").value_or(""))) << *blank.header("x-request-id");
  auto none = http_request(port(), "GET", "/health");
  EXPECT_TRUE(is_uuid_v4(none.header("x-request-id").value_or("")));
  // Two generated ids must differ, which rules out one fixed value that merely looks like a UUID.
  EXPECT_NE(none.header("x-request-id"), blank.header("x-request-id"));
}

TEST_F(HttpServerTest, OptionsIsAnsweredByCorsAloneOnAnyPath) {
  // A streaming API path, a path with no route and a plain GET path all get the same answer, so
  // the method is decided before routing. That is also why the product headers and the request id
  // are absent.
  for (const char* path : {"/v1/chat/completions", "/no/such/path", "/health"}) {
    SCOPED_TRACE(path);
    auto r = http_request(port(), "OPTIONS", path,
                          {{"Origin", "http://localhost:5173"}, {"Authorization", "Bearer sk-whatever"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.header("x-request-id").has_value());
    EXPECT_FALSE(r.header("x-norvix-product").has_value());
    // The origin is on the default list and is sent back by name, not as a star.
    EXPECT_EQ(r.header("access-control-allow-origin"), "http://localhost:5173");
    EXPECT_EQ(r.header("access-control-allow-methods"), "*");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  }
}

TEST_F(HttpServerTest, JsonBodyReaderRefusesInItsOrder) {
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    int status;
    std::string body_prefix;
  };
  // The content type is checked first, then the syntax, then the shape: 415, 400, 422. The two 415
  // rows carry a valid body, so only the header can be the cause. The media type is compared
  // without its parameters and without regard to case, and a +json suffix is accepted. A good body
  // is answered with the number of its messages.
  const Case cases[] = {
      {"no content type", {}, R"({"messages":[]})", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", {{"Content-Type", "text/plain"}}, R"({"messages":[]})", 415, "Expected request"},
      {"charset parameter", {{"Content-Type", "application/json; charset=utf-8"}}, R"({"messages":[1]})", 200,
       R"({"messages":1})"},
      {"+json suffix", {{"Content-Type", "Application/Vnd.Norvix+JSON"}}, R"({"messages":[]})", 200, "{"},
      {"cut in the middle", kJson, R"({"messages":[1,)", 400, "Failed to parse the request body as JSON: "},
      {"not JSON at all", kJson, "hello", 400, "Failed to parse the request body as JSON: "},
      {"missing field", kJson, R"({"model":"x"})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"wrong type", kJson, R"({"messages":"hi"})", 422, "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_request(port(), "POST", "/__test/json", c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    // rfind with position 0 can match only at the start, so this is a prefix test; the parser's
    // own detail after the prefix is left open.
    EXPECT_EQ(r.body.rfind(c.body_prefix, 0), 0u) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
    expect_product_headers(r);
  }
}

TEST_F(HttpServerTest, KeepAlivePipeliningAndExpectContinue) {
  HttpConnection conn(port());
  // Two requests in one write: both answered, in order, on the same connection.
  conn.send(build_request("GET", "/health", {{"X-Request-Id", "first"}}) +
            build_request("GET", "/api/v1/health", {{"X-Request-Id", "second"}}));
  auto a = conn.read_reply();
  auto b = conn.read_reply();
  EXPECT_EQ(a.header("x-request-id"), "first");
  EXPECT_EQ(b.header("x-request-id"), "second");
  EXPECT_EQ(b.status, 200);

  const std::string body = R"({"messages":[1,2,3]})";
  // Only the head goes out here. The server has to answer 100 before it has seen any of the body,
  // or both sides would wait for each other.
  conn.send("POST /__test/json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  auto interim = conn.read_head();
  EXPECT_EQ(interim.status, 100);
  conn.send(body);
  auto final_reply = conn.read_reply();
  EXPECT_EQ(final_reply.status, 200);
  EXPECT_EQ(final_reply.body, R"({"messages":3})");

  // Still usable afterwards.
  conn.send(build_request("GET", "/health"));
  EXPECT_EQ(conn.read_reply().body, "OK");
}

TEST_F(HttpServerTest, ManyPipelinedRequestsAndHeadsInPiecesAreAnsweredInOrder) {
  HttpConnection conn(port());
  // More requests in one write than the server answers before it lets other work run.
  std::string burst;
  // The numbered ids show the order: reply i must carry "r" followed by i, so a swapped or lost
  // answer is noticed at once.
  for (int i = 0; i < 50; ++i) burst += build_request("GET", "/health", {{"X-Request-Id", "r" + std::to_string(i)}});
  conn.send(burst);
  for (int i = 0; i < 50; ++i) {
    auto r = conn.read_reply();
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.header("x-request-id"), "r" + std::to_string(i));
  }
  // A head that arrives in pieces, one of them splitting a line, then its body.
  const std::string body = R"({"messages":[]})";
  // The breaks fall inside the request target, after a whole line, and between the CR and LF of a
  // line end. The last piece brings the end of the head together with the body.
  const std::string pieces[] = {"POST /__test/js", "on HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n",
                                "Content-Length: " + std::to_string(body.size()) + "\r", "\n\r\n" + body};
  for (const auto& piece : pieces) {
    conn.send(piece);
    // The pause lets the server read each piece by itself; sent back to back, they could arrive
    // joined and the partial heads would go untested.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto reply = conn.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"messages":0})");
  // A head cut off by the client's end of input gets no answer.
  conn.send("GET /health HTTP/1.1\r\nHost: x\r\n");
  // Only the sending side is closed, so the client can still see what the server does with the
  // connection.
  conn.shutdown_write();
  EXPECT_TRUE(conn.peer_closed());
}

TEST_F(HttpServerTest, AnswerLargerThanTheSocketTakesAtOnceArrivesWhole) {
  // The client reads only after a pause, so the server's first write is cut
  // short and the rest waits for the socket.
  constexpr std::size_t kBytes = 24 << 20;
  HttpConnection conn(port());
  // The second request goes out in the same write. Its answer can be read correctly only if the
  // large body ends exactly where its length says.
  conn.send(build_request("GET", "/__test/large?bytes=" + std::to_string(kBytes)) + build_request("GET", "/health"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto large = conn.read_reply();
  ASSERT_EQ(large.status, 200);
  ASSERT_EQ(large.body.size(), kBytes);
  std::size_t wrong = 0;
  // Byte i must be the digit i % 10, so byte 13 is '3'. Mismatches are counted and checked once,
  // which avoids a separate check and message for each of some 25 million bytes.
  for (std::size_t i = 0; i < kBytes; ++i) wrong += large.body[i] != static_cast<char>('0' + i % 10);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(conn.read_reply().body, "OK");
}

TEST_F(HttpServerTest, StreamedPiecesLargerThanTheSocketTakesAtOnceArriveWholeAndInOrder) {
  // As above for a streamed answer: the pieces go out at once while the socket
  // takes them, and a piece it takes only in part sends the rest later.
  constexpr std::size_t kPad = 300 * 1024;
  // 40 events of 300 KiB make about 12 MB, sent while the client is not reading.
  constexpr int kEvents = 40;
  HttpConnection conn(port());
  conn.send(build_request("GET", "/__test/stream?n=" + std::to_string(kEvents) + "&pad=" + std::to_string(kPad)) +
            build_request("GET", "/health"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto head = conn.read_head();
  ASSERT_EQ(head.status, 200);
  ASSERT_TRUE(head.chunked);
  const std::string digits = test::cycling_digits(kPad);
  std::vector<std::string> chunks;
  while (auto chunk = conn.read_chunk()) chunks.push_back(std::move(*chunk));
  // 40 events and the closing [DONE] make 41 chunks. The exact count shows that a piece the socket
  // took only in part still arrives as one chunk. It must hold before the loop below indexes the
  // list.
  ASSERT_EQ(chunks.size(), static_cast<std::size_t>(kEvents + 1));
  for (int i = 0; i < kEvents; ++i) {
    // Comparing inside EXPECT_TRUE keeps two strings of 300 KiB out of the failure message.
    EXPECT_TRUE(chunks[i] == "data: event " + std::to_string(i) + " " + digits + "\n\n") << "event " << i;
  }
  EXPECT_EQ(chunks.back(), "data: [DONE]\n\n");
  EXPECT_EQ(conn.read_reply().body, "OK");
}

TEST_F(HttpServerTest, StreamedResponseIsChunkedAndEndsCleanly) {
  HttpConnection conn(port());
  conn.send(build_request("GET", "/__test/stream?n=2"));
  auto head = conn.read_head();
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.chunked);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  expect_product_headers(head);
  std::vector<std::string> chunks;
  while (auto chunk = conn.read_chunk()) chunks.push_back(*chunk);
  EXPECT_EQ(chunks, (std::vector<std::string>{"data: event 0\n\n", "data: event 1\n\n", "data: [DONE]\n\n"}));
  // The connection can be used again only if the stream was closed by its last chunk and nothing
  // was left over.
  conn.send(build_request("GET", "/health"));
  EXPECT_EQ(conn.read_reply().body, "OK");

  // HTTP/1.0 has no chunks: the events themselves, then the connection closes.
  HttpConnection old(port());
  old.send("GET /__test/stream?n=2 HTTP/1.0\r\n\r\n");
  auto plain = old.read_reply();
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.chunked);
  EXPECT_EQ(plain.body, "data: event 0\n\ndata: event 1\n\ndata: [DONE]\n\n");
}

TEST(HttpServerBodyLimit, LimitSettingAndTheByteAfterIt) {
  // A JSON body padded with blanks to an exact size.
  auto body_of = [](std::size_t size) {
    // The literal is 15 bytes long and size must not be smaller, or the subtraction would wrap
    // around. JSON allows blanks after the value, so the padded body still parses.
    std::string b = R"({"messages":[]})";
    b.append(size - b.size(), ' ');
    return b;
  };
  struct Case {
    const char* setting;
    std::size_t body;
    int status;
  };
  // The limit itself is allowed: 8192 bytes pass and 8193 do not. A setting of 8191 is not used as
  // the limit, since 8193 bytes get through, and neither is one that is not a number. Those two
  // rows show only that the limit in force is at least as large as the body.
  const Case cases[] = {{"8192", 8192, 200}, {"8192", 8193, 413}, {"8191", 8193, 200}, {"abc", 100000, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " / " + std::to_string(c.body));
    ServerHarness server(EnvOverrides{{"VESMAR_HTTP_MAX_BODY_BYTES", c.setting}});
    auto r = http_request(server.port(), "POST", "/__test/json", kJson, body_of(c.body));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
      expect_product_headers(r);
    }
  }
  // A chunked body over the limit is refused as well.
  ServerHarness server(EnvOverrides{{"VESMAR_HTTP_MAX_BODY_BYTES", "8192"}});
  // A chunked request announces no total length, so the server can find the excess only while
  // reading.
  HttpConnection conn(server.port());
  std::string big(9000, ' ');
  conn.send("POST /__test/json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::ostringstream chunk;
  // Chunk sizes are written in hexadecimal: 9000 goes out as 2328. The body is all blanks and no
  // valid JSON, so the 413 also shows that the limit comes before the parser.
  chunk << std::hex << big.size() << "\r\n" << big << "\r\n0\r\n\r\n";
  conn.send(chunk.str());
  EXPECT_EQ(conn.read_reply().status, 413);
}

TEST(HttpServerCors, OriginsFromTheEnvironment) {
  struct Case {
    const char* name;
    EnvOverrides env;
    const char* origin;
    std::optional<std::string> allowed;
  };
  // A list with no names in it leaves the defaults in place, while a real one replaces them. A
  // star inside the list does not turn the answer into a star; only VESMAR_CORS_ANY does that, and
  // it takes YES but not on.
  const Case cases[] = {
      {"default list", {}, "http://localhost:5173", "http://localhost:5173"},
      {"not listed", {}, "http://evil.example", std::nullopt},
      {"window shell", {}, "norvix://localhost", "norvix://localhost"},
      {"commas and blanks", {{"VESMAR_CORS_ORIGINS", " , ,, "}}, "http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"configured", {{"VESMAR_CORS_ORIGINS", " https://a.test , *"}}, "https://a.test", "https://a.test"},
      {"configured replaces defaults", {{"VESMAR_CORS_ORIGINS", "https://a.test"}}, "http://localhost:5173", std::nullopt},
      {"any: YES", {{"VESMAR_CORS_ANY", "YES"}}, "http://evil.example", "*"},
      {"any: on is not a yes", {{"VESMAR_CORS_ANY", "on"}}, "http://evil.example", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHarness server(c.env);
    auto r = http_request(server.port(), "GET", "/health", {{"Origin", c.origin}});
    EXPECT_EQ(r.status, 200);
    // An origin that is not allowed still gets its 200; just the header is missing, and the
    // browser enforces the rest. An empty optional here requires that absence.
    EXPECT_EQ(r.header("access-control-allow-origin"), c.allowed);
    EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  }
}

}  // namespace
}  // namespace norvix::test
