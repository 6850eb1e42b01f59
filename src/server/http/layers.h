// The layers every request passes, outermost first: CORS, request id,
// product headers, request-body limit; then the route. `HttpService` applies
// them around a `Router` in two steps, because the transport reads the body
// only once the route and its body kind are known:
//   begin()  - on the request head: preflight, request id, routing, content type;
//   run()    - with the body read: JSON body reader, then the handler;
//   finish() - on the way back: product headers, x-request-id, CORS headers.
// Built once per server start from the environment; read-only afterwards, so
// any connection task may use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/http_message.h"
#include "server/http/router.h"

namespace norvix {

inline constexpr std::string_view kProductName = "Norvix";
inline constexpr std::string_view kProductVersion = NORVIX_VERSION;
inline constexpr std::string_view kVendorName = "Norvix Labs";

// The desktop window shell serves the embedded front end under these origins.
inline constexpr std::string_view kWindowShellOrigins[] = {"norvix://localhost", "https://norvix.localhost"};
inline constexpr std::string_view kDefaultCorsOrigins[] = {
    "http://localhost:1420", "http://127.0.0.1:1420", "http://localhost:5173",
    "http://127.0.0.1:5173", "http://localhost:3000", "http://127.0.0.1:3000"};

inline constexpr std::uint64_t kDefaultMaxBodyBytes = 33554432;
inline constexpr std::uint64_t kMinMaxBodyBytes = 8192;

struct CorsConfig {
  bool any_origin = false;
  std::vector<std::string> origins;  // configured or default, then the window-shell origins
};

struct LayerConfig {
  CorsConfig cors;
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
};

// Reads VESMAR_HTTP_MAX_BODY_BYTES, VESMAR_CORS_ANY and VESMAR_CORS_ORIGINS.
LayerConfig read_layer_config();

// The plain-text refusals of the body reader.
inline constexpr std::string_view kBodyTooLargeText = "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kBodyReadFailedPrefix = "Failed to buffer the request body: ";

class HttpService {
 public:
  HttpService(Router router, LayerConfig config);

  struct Plan {
    std::optional<HttpResponse> early;  // answered without reading the body or running a handler
    bool preflight = false;             // early answer of the CORS layer: finish() adds nothing more
    const Route* route = nullptr;
    bool read_body = false;             // the route reads the body, under max_body_bytes()
  };

  Plan begin(HttpRequest& req) const;
  Awaitable<HttpResponse> run(const Plan& plan, HttpRequest& req) const;
  // Builds the answer's header list over `spare`, a list an earlier answer
  // left (its strings keep their storage), and hands the handler's list back
  // in `spare`; the caller may return `res.headers` to `spare` once written.
  void finish(const HttpRequest& req, const Plan& plan, HttpResponse& res, HeaderList& spare) const;

  std::uint64_t max_body_bytes() const { return config_.max_body_bytes; }
  const LayerConfig& config() const { return config_; }

 private:
  Router router_;
  LayerConfig config_;
};

// True for application/json and application/*+json, parameters allowed.
bool is_json_content_type(std::string_view value);

}  // namespace norvix
