/*
 * Turns a request head into a plan, the plan and the body into an answer, and wraps the answer in
 * the common headers. The settings come from the environment through read_layer_config() and stay
 * with the router inside HttpService. begin() leaves plan.early empty only once plan.route is set;
 * run() dereferences that route, so it may follow only such a plan, while finish() takes either
 * kind. The request carries state between the steps: its id, path parameters and parsed JSON.
 */
#include "server/http/layers.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/system/system_error.hpp>

#include "base/json_bounded.h"
#include "base/text.h"
#include "server/error_response.h"
#include "server/http/blocking_pool.h"
#include "server/http/request_id.h"

namespace norvix {

namespace {
constexpr std::string_view kVaryValue = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kExposeHeaders = "x-norvix-product,x-norvix-vendor,x-norvix-version,x-request-id";
constexpr std::string_view kUnsupportedMediaText = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kJsonSyntaxPrefix = "Failed to parse the request body as JSON: ";
// The headers finish() sets on every answer, in the order they are added.
constexpr std::string_view kReplacedHeaders[] = {"x-norvix-product", "x-norvix-vendor", "x-norvix-version",
                                                 "x-request-id", "access-control-expose-headers"};

std::optional<std::string_view> env_view(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

std::uint64_t read_max_body_bytes() {
  auto raw = env_view("VESMAR_HTTP_MAX_BODY_BYTES");
  if (!raw) return kDefaultMaxBodyBytes;
  // A value that does not parse or lies under the minimum gives the default and is not raised to
  // the minimum: 4096 yields 33554432, while 8192 is kept.
  auto parsed = parse_u64(*raw);
  return (parsed && *parsed >= kMinMaxBodyBytes) ? *parsed : kDefaultMaxBodyBytes;
}

bool read_cors_any() {
  auto raw = env_view("VESMAR_CORS_ANY");
  if (!raw) return false;
  auto lower = ascii_lower(*raw);
  // The value is not trimmed, so " true" with a leading space leaves the switch off, while "TRUE"
  // turns it on.
  return *raw == "1" || lower == "true" || lower == "yes";
}

// Pieces that are empty, not header text, or "*" (any-origin belongs to
// VESMAR_CORS_ANY, a list names concrete origins) are skipped.
std::vector<std::string> read_cors_origins() {
  std::vector<std::string> out;
  if (auto raw = env_view("VESMAR_CORS_ORIGINS")) {
    std::string_view rest = *raw;
    while (true) {
      auto comma = rest.find(',');
      // With no further comma, comma is npos and substr takes all that is left, so the last piece
      // is handled before the loop ends.
      auto piece = trim(rest.substr(0, comma));
      if (!piece.empty() && piece != "*" && is_visible_header_text(piece)) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // The defaults stand in only when no piece survived the filter. This test has to precede the
  // window-shell origins, which would make the list non-empty.
  if (out.empty()) out.assign(std::begin(kDefaultCorsOrigins), std::end(kDefaultCorsOrigins));
  for (auto origin : kWindowShellOrigins) out.emplace_back(origin);
  return out;
}

constexpr std::string_view kAllowOrigin = "access-control-allow-origin";

// The access-control-allow-origin the CORS layer answers with, if any.
std::optional<std::string_view> allowed_origin(const CorsConfig& cors, const HttpRequest& req) {
  if (cors.any_origin) return "*";
  auto origin = req.header("origin");
  if (!origin) return std::nullopt;
  for (const auto& allowed : cors.origins) {
    // The match is byte for byte, so scheme, case and port must agree with the configured text.
    // The returned view points into req.headers and lasts no longer than that header.
    if (allowed == *origin) return origin;
  }
  return std::nullopt;
}

void apply_allow_origin(const CorsConfig& cors, const HttpRequest& req, HttpResponse& res) {
  if (auto origin = allowed_origin(cors, req)) res.set_header(kAllowOrigin, std::string(*origin));
}

HttpResponse empty_response(unsigned status) {
  HttpResponse res;
  res.status = status;
  return res;
}
}  // namespace

LayerConfig read_layer_config() {
  LayerConfig config;
  config.max_body_bytes = read_max_body_bytes();
  config.cors.any_origin = read_cors_any();
  config.cors.origins = read_cors_origins();
  return config;
}

bool is_json_content_type(std::string_view value) {
  if (!is_visible_header_text(value)) return false;
  auto essence = trim(value.substr(0, value.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = ascii_lower(trim(essence.substr(0, slash)));
  auto subtype = ascii_lower(trim(essence.substr(slash + 1)));
  // The size test demands something before the suffix: "application/+json" has a 5-byte subtype
  // and fails, "application/problem+json" passes.
  return type == "application" && (subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json")));
}

HttpService::HttpService(Router router, LayerConfig config)
    : router_(std::move(router)), config_(std::move(config)) {}

HttpService::Plan HttpService::begin(HttpRequest& req) const {
  Plan plan;
  // CORS: every OPTIONS request is answered here, whatever the path.
  if (req.method == "OPTIONS") {
    HttpResponse res = empty_response(200);
    plan.preflight = true;
    plan.early = std::move(res);
    return plan;
  }
  // Resolved ahead of routing so that the 404, 405, 400 and 415 answers below have an id for
  // finish() to send.
  resolve_request_id(req.header("x-request-id"), req.request_id);

  auto found = router_.find(req.method, req.path);
  switch (found.outcome) {
    case RouteLookup::Outcome::NotFound:
      plan.early = empty_response(404);
      return plan;
    case RouteLookup::Outcome::MethodNotAllowed: {
      HttpResponse res = empty_response(405);
      res.set_header("allow", std::move(found.allow));
      plan.early = std::move(res);
      return plan;
    }
    case RouteLookup::Outcome::BadParam:
      plan.early = plain_text_response(400, std::move(found.detail));
      return plan;
    case RouteLookup::Outcome::Found:
      break;
  }
  req.params = std::move(found.params);
  plan.route = found.route;
  if (plan.route->body == BodyKind::Json) {
    auto content_type = req.header("content-type");
    if (!content_type || !is_json_content_type(*content_type)) {
      plan.early = plain_text_response(415, std::string(kUnsupportedMediaText));
      return plan;
    }
  }
  plan.read_body = plan.route->body != BodyKind::None;
  return plan;
}

Awaitable<HttpResponse> HttpService::run(const Plan& plan, HttpRequest& req) const {
  HttpResponse res;
  try {
    if (plan.route->body == BodyKind::Json) {
      std::optional<std::string> syntax_error;
      // A syntax error leaves the job as text: thrown onwards, it would reach the std::exception
      // clause below and be answered as an internal error instead of a 400. The captured
      // references hold because req and syntax_error outlive the co_await.
      auto parse = [&req, &syntax_error] {
        try {
          req.json = parse_json_bounded(req.body);
        } catch (const std::exception& e) {
          syntax_error = e.what();
        }
      };
      co_await run_for_body(req, parse);
      if (syntax_error) co_return plain_text_response(400, std::string(kJsonSyntaxPrefix) + *syntax_error);
    }
    res = co_await plan.route->handler(req);
  } catch (const boost::system::system_error&) {
    // This clause must precede the one for std::exception, a base of system_error, or a cancelled
    // request would get an internal-error answer.
    throw;  // cancellation and transport failures end the connection
  } catch (const BodyWorkBusy& busy) {
    res = error_response({busy.what(), "service_unavailable", std::nullopt, "large_requests_busy"});
  } catch (const std::exception&) {
    // A handler fault must not take the connection task down with it.
    res = error_response({"Internal server error", "internal_error", std::nullopt, "internal_error"});
  }
  // The value parsed from a large body is freed on the body pool, not here.
  if (req.body.size() >= kBlockingBodyBytes) free_on_body_pool(std::exchange(req.json, nullptr));
  co_return res;
}

void HttpService::finish(const HttpRequest& req, const Plan& plan, HttpResponse& res, HeaderList& spare) const {
  const auto& cors = config_.cors;
  if (plan.preflight) {
    res.add_header("vary", std::string(kVaryValue));
    apply_allow_origin(cors, req, res);
    res.set_header("access-control-allow-methods", "*");
    res.set_header("access-control-allow-headers", "*");
    return;
  }
  // The handler's headers, then the product headers (inside the request-id
  // layer), the request id and CORS. Each of ours replaces a header of its
  // name the handler set (access-control-allow-origin only when CORS answers
  // with one). Written over the strings of `spare`.
  const auto allow_origin = allowed_origin(cors, req);
  // Tells which of the handler's headers to drop. The vary header is not among them, so a
  // handler's own vary line stays beside ours.
  auto ours = [&](std::string_view name) {
    for (auto replaced : kReplacedHeaders) {
      if (header_name_equals(name, replaced)) return true;
    }
    return allow_origin && header_name_equals(name, kAllowOrigin);
  };
  std::size_t n = 0;
  auto put = [&](std::string_view name, std::string_view value) {
    // The list grows only when it is too short, and before k and v are bound, since emplace_back
    // may move the elements.
    if (n == spare.size()) spare.emplace_back();
    auto& [k, v] = spare[n++];
    k.assign(name);
    v.assign(value);
  };
  // Reads res.headers while spare is overwritten, so the two must be distinct lists.
  for (const auto& [name, value] : res.headers) {
    if (!ours(name)) put(name, value);
  }
  put(kReplacedHeaders[0], kProductName);
  put(kReplacedHeaders[1], kVendorName);
  put(kReplacedHeaders[2], kProductVersion);
  put(kReplacedHeaders[3], req.request_id);
  put("vary", kVaryValue);
  if (allow_origin) put(kAllowOrigin, *allow_origin);
  put(kReplacedHeaders[4], kExposeHeaders);
  // Cuts off what a longer earlier answer left behind. One handler header and an allowed origin
  // give n = 1 + 4 + 1 + 1 + 1 = 8, so a spare of 10 entries loses 2.
  spare.resize(n);
  std::swap(res.headers, spare);
}

}  // namespace norvix
