// The error body of the HTTP API and the conversions handlers use to answer.
//
// `ErrorDetail` is the OpenAI-style {"error": {message, type, param, code}};
// its status comes from type and code (`error_status`). The builders here are
// pure functions, safe from any connection task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "auth/api_error.h"
#include "server/http/http_message.h"

namespace norvix {

inline constexpr std::string_view kContentTypeJson = "application/json";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";

// The error of a route: message, type, optional param and code (auth/api_error.h).
using ErrorDetail = ApiErrorInfo;

// HTTP status of an error by its type and code (401, 403, 429, 504, 503, 500, 404, else 400).
unsigned error_status(const ErrorDetail& error);

// The compact JSON text of {"error": {...}}, param and code left out when absent.
std::string error_body_json(const ErrorDetail& error);

// The Retry-After of a 503 or 429 answer whose error names no wait, in seconds.
inline constexpr std::string_view kRetryAfterSeconds = "1";

// The error as a response: status by type, JSON body, message scrubbed in
// production mode; a 503 or 429 carries Retry-After (the error's own wait),
// unless the error is lasting.
HttpResponse error_response(const ErrorDetail& error);

// The server-sent event that ends a failed stream: "data: {"error": {...}}",
// the message scrubbed as in error_response.
std::string error_event(const ErrorDetail& error);

// 200 with the compact JSON text of `value` (generic objects keep sorted keys).
HttpResponse json_response(const nlohmann::json& value, unsigned status = 200);

// A handler result that is either a JSON value or an error.
using JsonResult = std::variant<nlohmann::json, ErrorDetail>;
HttpResponse json_result_into_response(const JsonResult& result);

HttpResponse plain_text_response(unsigned status, std::string text);

// The JSON body reader's 422: well-formed JSON that does not fit the route's
// record. Handlers decode their record first and answer this before any key check.
HttpResponse json_body_rejection(std::string_view reader_message);

// 200 with the given content type and body.
HttpResponse typed_body_response(std::string content_type, std::string body);

// Compact JSON without escaping non-ASCII text; invalid UTF-8 is replaced, never thrown.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

}  // namespace norvix
