/*
 * Compares the response head that append_response_head writes with the bytes Boost.Beast produces
 * for the same response, over several statuses, versions and keep-alive settings. The library's
 * serialized text is the reference, so no expected head is spelled out by hand. A second set of
 * responses must be declined with the output buffer untouched.
 */
#include "server/http/response_head.h"

#include <sstream>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace norvix {
namespace {

namespace http = boost::beast::http;

// What the HTTP library writes for the same response: headers in order, then
// its keep-alive and payload framing.
std::string library_bytes(const HttpResponse& res, bool keep_alive, unsigned version) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  // insert keeps repeated fields, while set would replace: names compare without case, so "vary"
  // and "Vary" would collapse into one line.
  for (const auto& [name, value] : res.headers) out.insert(name, value);
  out.body() = res.body;
  out.keep_alive(keep_alive);
  // Content-Length is taken from the body, so this has to follow the body assignment.
  out.prepare_payload();
  std::ostringstream text;
  text << out;
  return text.str();
}

HttpResponse response(unsigned status, HeaderList headers, std::string body) {
  HttpResponse res;
  res.status = status;
  res.headers = std::move(headers);
  res.body = std::move(body);
  return res;
}

TEST(ResponseHead, WritesTheLibrarysBytesForPlainResponses) {
  const HeaderList product = {{"content-type", "text/plain; charset=utf-8"},
                              {"x-norvix-product", "Norvix"},
                              {"x-request-id", "0f6c2f7e-0000-4000-8000-000000000001"},
                              {"vary", "origin, access-control-request-method, access-control-request-headers"},
                              {"Vary", "accept"}};
  struct Case {
    unsigned status;
    unsigned version;
    bool keep_alive;
    std::string body;
  };
  const Case cases[] = {
      {200, 11, true, "OK"},         {200, 11, false, "OK"},   {200, 10, true, "OK"},
      {200, 10, false, "OK"},        {404, 11, true, ""},      {503, 11, false, "{\"error\":{}}"},
      {299, 11, true, "odd status"}, {431, 10, false, "Request header fields too large"},
  };
  for (const auto& c : cases) {
    const auto res = response(c.status, product, c.body);
    std::string out = "kept|";
    // The text already in the buffer shows that the head is appended, not assigned. The body is
    // not part of what is written, so the comparison adds it.
    ASSERT_TRUE(append_response_head(res, c.keep_alive, c.version, out)) << c.status;
    EXPECT_EQ(out + c.body, "kept|" + library_bytes(res, c.keep_alive, c.version))
        << c.status << " HTTP/" << c.version << (c.keep_alive ? " keep-alive" : " close");
  }
}

TEST(ResponseHead, LeavesToTheLibraryWhatItWouldRewrite) {
  struct Case {
    const char* why;
    HttpResponse res;
    unsigned version;
  };
  // "Connection", "content-length" and "Transfer-Encoding" differ in case, so the name check has
  // to ignore case.
  const Case cases[] = {
      {"no body allowed", response(204, {}, ""), 11},
      {"not modified", response(304, {}, ""), 11},
      {"interim", response(101, {}, ""), 11},
      {"other version", response(200, {}, "OK"), 20},
      {"connection set", response(200, {{"Connection", "upgrade"}}, "OK"), 11},
      {"length set", response(200, {{"content-length", "2"}}, "OK"), 11},
      {"coding set", response(200, {{"Transfer-Encoding", "gzip"}}, "OK"), 11},
      {"value to trim", response(200, {{"x-a", " padded"}}, "OK"), 11},
      {"value to trim at the end", response(200, {{"x-a", "padded\t"}}, "OK"), 11},
      {"empty name", response(200, {{"", "v"}}, "OK"), 11},
  };
  for (const auto& c : cases) {
    std::string out = "kept";
    EXPECT_FALSE(append_response_head(c.res, true, c.version, out)) << c.why;
    // A refusal leaves no partial head, so the whole response can still be written another way
    // into the same buffer.
    EXPECT_EQ(out, "kept") << c.why;
  }
}

}  // namespace
}  // namespace norvix
