/*
 * Checks how the router turns a method and a raw path into a route, a refusal or decoded
 * parameters. Each test registers patterns, looks paths up with find, and compares the outcome
 * with the fields that go with it: pattern and params for a match, allow for a wrong method,
 * detail for a bad parameter. The handlers are never run; a matched route is recognised by its
 * pattern.
 */
#include "server/http/router.h"

#include <gtest/gtest.h>

namespace norvix {
namespace {

Handler tagged(std::string tag) {
  // The coroutine reads tag through the closure, so the handler must outlive the awaitable it
  // returned.
  return [tag](HttpRequest&) -> Awaitable<HttpResponse> {
    HttpResponse res;
    res.body = tag;
    co_return res;
  };
}

Router api_like_router() {
  Router r;
  // This GET route also answers HEAD, which is why Allow for this path reads "GET,HEAD" though
  // nothing registers HEAD.
  r.get("/v1/models", tagged("list"));
  r.post("/v1/models/load", tagged("load"));
  r.get("/v1/models/:model_id", tagged("one"));
  r.post("/api/v1/keys/:key_id/revoke", tagged("revoke"));
  r.get("/api/v1/keys/:key_id", tagged("key-get"));
  r.put("/api/v1/keys/:key_id", tagged("key-put"));
  r.del("/api/v1/keys/:key_id", tagged("key-del"));
  r.get("/health", tagged("health"));
  return r;
}

TEST(Router, MatchesRawPathAndPicksTheMostLiteralPattern) {
  const Router r = api_like_router();
  struct Case {
    const char* method;
    const char* path;
    RouteLookup::Outcome outcome;
    const char* pattern;  // for Found
    const char* allow;    // for MethodNotAllowed
  };
  using O = RouteLookup::Outcome;
  // Matching works on the path as sent: "%74" is an encoded "t", yet "/heal%74h" does not match
  // "/health". For the same reason "org%2Fname" stays one segment and fits :model_id, while "a/b"
  // is two and does not. An empty segment never fills a parameter, so "/v1/models/" is not found.
  const Case cases[] = {
      {"GET", "/v1/models", O::Found, "/v1/models", ""},
      {"HEAD", "/health", O::Found, "/health", ""},
      {"GET", "/v1/models/qwen", O::Found, "/v1/models/:model_id", ""},
      // The literal "load" wins over the parameter even for a method it lacks.
      {"GET", "/v1/models/load", O::MethodNotAllowed, "", "POST"},
      {"DELETE", "/v1/models", O::MethodNotAllowed, "", "GET,HEAD"},
      {"POST", "/api/v1/keys/abc", O::MethodNotAllowed, "", "GET,HEAD,PUT,DELETE"},
      {"POST", "/api/v1/keys/abc/revoke", O::Found, "/api/v1/keys/:key_id/revoke", ""},
      {"GET", "/health/", O::NotFound, "", ""},
      {"GET", "//health", O::NotFound, "", ""},
      {"GET", "/heal%74h", O::NotFound, "", ""},
      {"GET", "/v1/models/", O::NotFound, "", ""},
      {"GET", "/v1/models/a/b", O::NotFound, "", ""},
      {"GET", "/v1/models/org%2Fname", O::Found, "/v1/models/:model_id", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto found = r.find(c.method, c.path);
    ASSERT_EQ(found.outcome, c.outcome);
    if (c.outcome == O::Found) {
      EXPECT_EQ(found.route->pattern, c.pattern);
    }
    if (c.outcome == O::MethodNotAllowed) {
      EXPECT_EQ(found.allow, c.allow);
    }
  }
}

// A rest parameter takes the rest of the path, slashes included; a literal
// or a one-segment parameter in its place wins over it.
TEST(Router, RestParameterTakesTheRestOfThePath) {
  Router r;
  r.get("/files/readme", tagged("literal"));
  r.get("/files/:name/meta", tagged("meta"));
  // The patterns overlap on purpose: "/files/a/meta" fits both this one and ":name/meta".
  // "/files/readme/x" starts down the literal "readme", finds nothing below it, and must still
  // fall back to this route.
  r.get("/files/*path", tagged("rest"));
  struct Case {
    const char* path;
    RouteLookup::Outcome outcome;
    const char* pattern;  // for Found
    const char* param;    // its decoded value
  };
  using O = RouteLookup::Outcome;
  // The rest needs a non-empty first segment, so "/files/" and "/files//a" are not found, but a
  // later trailing slash is kept, as in "a/". Decoding hides which slashes were escaped:
  // "a%20b/c%2Fd" becomes "a b/c/d".
  const Case cases[] = {
      {"/files/a", O::Found, "/files/*path", "a"},
      {"/files/org/tiny", O::Found, "/files/*path", "org/tiny"},
      {"/files/a/b/c", O::Found, "/files/*path", "a/b/c"},
      {"/files/org%2Ftiny", O::Found, "/files/*path", "org/tiny"},
      {"/files/a%20b/c%2Fd", O::Found, "/files/*path", "a b/c/d"},
      {"/files/a/", O::Found, "/files/*path", "a/"},
      {"/files/a/meta", O::Found, "/files/:name/meta", "a"},
      {"/files/readme", O::Found, "/files/readme", ""},
      {"/files/readme/x", O::Found, "/files/*path", "readme/x"},
      {"/files/", O::NotFound, "", ""},
      {"/files", O::NotFound, "", ""},
      {"/files//a", O::NotFound, "", ""},
      {"/files/a/%FF", O::BadParam, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto found = r.find("GET", c.path);
    ASSERT_EQ(found.outcome, c.outcome);
    if (c.outcome == O::BadParam) {
      EXPECT_EQ(found.detail, "Invalid URL: Invalid UTF-8 in `path`");
    }
    if (c.outcome != O::Found) continue;
    EXPECT_EQ(found.route->pattern, c.pattern);
    // An empty param here means the literal route matched and recorded no parameters, not that a
    // parameter had an empty value.
    if (*c.param == '\0') {
      EXPECT_TRUE(found.params.empty());
    } else {
      ASSERT_EQ(found.params.size(), 1u);
      EXPECT_EQ(found.params[0].second, c.param);
    }
  }
  // The rest pattern fits this path under GET, so another method gets MethodNotAllowed rather than
  // NotFound.
  EXPECT_EQ(r.find("POST", "/files/a/b").outcome, O::MethodNotAllowed);
}

TEST(Router, DecodesParametersAfterMatching) {
  const Router r = api_like_router();
  // Decoded before matching, the "%2F" would split the name into two segments and :model_id would
  // no longer fit.
  auto found = r.find("GET", "/v1/models/mlx-community%2FQwen%20Chat");
  ASSERT_EQ(found.outcome, RouteLookup::Outcome::Found);
  ASSERT_EQ(found.params.size(), 1u);
  EXPECT_EQ(found.params[0].first, "model_id");
  EXPECT_EQ(found.params[0].second, "mlx-community/Qwen Chat");

  // The route matches, but the bytes FF FE cannot occur in UTF-8, so the failure is reported
  // against the parameter, by its name without the colon.
  auto bad = r.find("GET", "/v1/models/%FF%FE");
  ASSERT_EQ(bad.outcome, RouteLookup::Outcome::BadParam);
  EXPECT_EQ(bad.detail, "Invalid URL: Invalid UTF-8 in `model_id`");
}

TEST(PercentDecode, KeepsMalformedEscapesAndChecksUtf8) {
  EXPECT_EQ(percent_decode_utf8("a%2Fb"), "a/b");
  // A percent sign without two hex digits after it is kept as text; only decoded bytes that are
  // not valid UTF-8 give nullopt.
  EXPECT_EQ(percent_decode_utf8("100%"), "100%");
  EXPECT_EQ(percent_decode_utf8("%zz"), "%zz");
  EXPECT_EQ(percent_decode_utf8("%E4%B8%AD"), "中");
  EXPECT_EQ(percent_decode_utf8("%C0%AF"), std::nullopt);   // overlong slash
  EXPECT_EQ(percent_decode_utf8("%ED%A0%80"), std::nullopt);  // surrogate
  EXPECT_EQ(percent_decode_utf8("%E4%B8"), std::nullopt);   // cut short
}

}  // namespace
}  // namespace norvix
