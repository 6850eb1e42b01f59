// Steps shared by the chat and completion routes: authorisation and model
// resolution, the model directory, the usage turn, the admission step, and
// the non-streamed attempt loop with its wall clock and time-out retries.
// Everything here runs inside one request's task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/deadline.h"
#include "storage/api_key.h"
#include "auth/auth_manager.h"
#include "server/admission.h"
#include "server/chat_rules.h"
#include "server/error_response.h"
#include "server/http/http_message.h"
#include "server/inference_backend.h"
#include "server/server_state.h"

namespace norvix {

class UsageAnalyticsState;


// The request's caller and model as the first steps of a route settle them.
struct ResolvedCall {
  APIKey principal;
  std::string resolved_id;
};

// authorize_request with "inference", model-id resolution, and the key's model
// permission; the error is the answer.
boost::asio::awaitable<std::variant<ResolvedCall, ErrorDetail>> authorize_and_resolve(const ApiServerState& state,
                                                                                    const HttpRequest& req,
                                                                                    const std::string& model);

// The local path of the engine registered under the id, else VESMAR_MODEL_PATH.
std::optional<std::string> resolve_model_dir(const ApiServerState& state, std::string_view resolved_id);
ErrorDetail no_model_dir_error(std::string_view requested, std::string_view resolved);

// Whether the model's KV cache will be quantized (its quantized-KV policy applies a cap).
bool kv_cache_quantized(std::string_view resolved_id, const std::optional<std::string>& model_dir);

// The first 120 characters of the last user message.
std::string user_preview(const std::vector<IpcChatMessage>& messages);

// A header's value as an owned text (nullopt when absent).
std::optional<std::string> header_copy(const HttpRequest& req, std::string_view name);
// The headers that decide the reply language.
UiLanguageHeaders ui_language_headers(const HttpRequest& req);

// The body of a non-streamed answer: id, object, created, model, the one
// choice and the usage, in this order.
nlohmann::ordered_json completion_body(std::string_view id_prefix, std::string_view object, const std::string& model,
                                       nlohmann::ordered_json choice, std::uint32_t prompt, std::uint32_t completion);

// One usage turn. A turn still open when the guard goes is closed as failed,
// so no turn stays open for good: with kExchangesStopped when the program's
// stop cut its request (the grace for requests in flight had ended), else
// with "client disconnected" (the client went away).
class UsageTurnGuard {
 public:
  UsageTurnGuard() = default;
  UsageTurnGuard(std::shared_ptr<UsageAnalyticsState> analytics, std::string turn_id, std::uint32_t prompt_estimate,
                 std::uint32_t max_tokens);
  UsageTurnGuard(UsageTurnGuard&&) noexcept;
  UsageTurnGuard& operator=(UsageTurnGuard&&) noexcept;
  ~UsageTurnGuard();

  static boost::asio::awaitable<UsageTurnGuard> begin(const ApiServerState& state, const std::string& model_id,
                                                      const std::string& preview, std::uint64_t message_count,
                                                      std::uint32_t prompt_estimate, std::uint32_t max_tokens);
  boost::asio::awaitable<void> success(std::string reply);
  boost::asio::awaitable<void> failure(std::string error);
  bool open() const { return analytics_ != nullptr; }

 private:
  std::shared_ptr<UsageAnalyticsState> analytics_;
  std::string turn_id_;
  std::uint32_t prompt_estimate_ = 0;
  std::uint32_t max_tokens_ = 0;
};

// Admission with the rejection bookkeeping of the inference routes (counter,
// WARN line); a rejection answers the 503 error.
boost::asio::awaitable<std::variant<AdmissionPermit, AdmissionRejection>> admit_counted(
    const ApiServerState& state, std::uint32_t prompt_estimate, std::uint32_t max_tokens);

// The non-streamed attempt loop: attempts run until success, a failure that
// is not retried (retried_after_failure), the retries being used up, or the wall clock
// `deadline` (see deadline_after_secs: a huge setting saturates). An attempt
// cut by the wall clock is not retried (no time is left for one), nor is a
// failure whose backoff would reach the deadline (its error is the answer);
// `retries_used` and the retry counter count the retries that ran.
struct AttemptLoopResult {
  std::optional<BackendChatReply> reply;
  std::optional<std::string> error;  // the failing attempt's text
  bool wall_clock = false;           // the deadline ended it
  std::uint32_t retries_used = 0;
};
using Attempt = std::function<boost::asio::awaitable<Result<BackendChatReply, std::string>>()>;
boost::asio::awaitable<AttemptLoopResult> run_attempts(const Attempt& attempt, std::chrono::steady_clock::time_point deadline,
                                                       std::string_view route_label);

// Key usage, ignored failures, skipped for the anonymous principal.
boost::asio::awaitable<void> charge_key_usage(const ApiServerState& state, const std::string& key_id,
                                              std::uint32_t prompt_tokens, std::uint32_t completion_tokens);

}  // namespace norvix
