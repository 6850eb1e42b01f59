/*
 * Builds complete HTTP answers from errors, JSON values and plain text, and turns an error into
 * the event that ends a stream. Both error paths scrub a copy of the error and serialise it with
 * error_body_json, so a failure has the same JSON shape before and during a stream. JSON text is
 * written through one shared dump routine. No state is kept between calls.
 */
#include "server/error_response.h"

#include "server/log_sanitizer.h"

namespace norvix {

namespace {
template <class Json>
std::string dump_impl(const Json& value) {
  // Indent -1 selects the single-line form. The library's default error handler would throw on a
  // broken byte sequence, so one bad character in a message would cost the whole answer.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string dump_compact(const nlohmann::json& value) { return dump_impl(value); }
std::string dump_compact(const nlohmann::ordered_json& value) { return dump_impl(value); }

unsigned error_status(const ErrorDetail& error) { return static_cast<unsigned>(api_error_status(error)); }

std::string error_body_json(const ErrorDetail& error) {
  // The ordered type keeps insertion order, so the message comes first; plain json would sort the
  // keys and put code ahead of it.
  nlohmann::ordered_json detail;
  detail["message"] = error.message;
  detail["type"] = error.type;
  if (error.param) detail["param"] = *error.param;
  if (error.code) detail["code"] = *error.code;
  nlohmann::ordered_json root;
  root["error"] = std::move(detail);
  return dump_compact(root);
}

HttpResponse error_response(const ErrorDetail& error) {
  // The caller's error is const, so only this copy is scrubbed; status and wait are read from the
  // original.
  ErrorDetail sent = error;
  sent.message = sanitize_error_message(error.message);
  HttpResponse res;
  res.status = error_status(error);
  res.set_header("content-type", std::string(kContentTypeJson));
  // An overload or a rate limit passes: clients wait this long before they
  // try again. No wait mends a lasting refusal.
  if ((res.status == 503 || res.status == 429) && !error.lasting) {
    // The error's own wait wins: retry_after 30 sends "30", while an absent one sends "1".
    res.set_header("retry-after", error.retry_after ? std::to_string(*error.retry_after) : std::string(kRetryAfterSeconds));
  }
  res.body.reserve(128);
  res.body = error_body_json(sent);
  return res;
}

std::string error_event(const ErrorDetail& error) {
  ErrorDetail sent = error;
  sent.message = sanitize_error_message(error.message);
  return sse_data(error_body_json(sent));
}

HttpResponse json_response(const nlohmann::json& value, unsigned status) {
  HttpResponse res;
  res.status = status;
  res.set_header("content-type", std::string(kContentTypeJson));
  res.body = dump_compact(value);
  return res;
}

HttpResponse json_result_into_response(const JsonResult& result) {
  // get_if yields null when the variant holds the JSON value, which leads to the 200 answer below.
  if (const auto* error = std::get_if<ErrorDetail>(&result)) return error_response(*error);
  return json_response(std::get<nlohmann::json>(result));
}

HttpResponse plain_text_response(unsigned status, std::string text) {
  HttpResponse res;
  res.status = status;
  res.set_header("content-type", std::string(kContentTypeText));
  res.body = std::move(text);
  return res;
}

HttpResponse json_body_rejection(std::string_view reader_message) {
  return plain_text_response(422, "Failed to deserialize the JSON body into the target type: " +
                                      std::string(reader_message));
}

HttpResponse typed_body_response(std::string content_type, std::string body) {
  HttpResponse res;
  res.set_header("content-type", std::move(content_type));
  res.body = std::move(body);
  return res;
}

}  // namespace norvix
