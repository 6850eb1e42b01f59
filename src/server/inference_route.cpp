#include "auth/api_error.h"
#include "server/inference_route.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "analytics/usage_analytics.h"
#include "server/http/blocking_pool.h"
#include "base/env.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/text.h"
#include "base/tokens.h"
#include "base/utf8.h"
#include "auth/auth_manager.h"
#include "auth/key_verification.h"
#include "engine/model_engine_manager.h"
#include "inference/mlx_profile.h"
#include "server/chat_rules.h"
#include "server/local_server_control.h"
#include "server/model_resolve.h"
#include "server/request_auth.h"
#include "server/openai_compat.h"
#include "server/program_stop.h"

namespace norvix {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

}  // namespace

asio::awaitable<std::variant<ResolvedCall, ErrorDetail>> authorize_and_resolve(const ApiServerState& state,
                                                                             const HttpRequest& req,
                                                                             const std::string& model) {
  // The key check and the alias rows both wait on the store: one trip to the
  // blocking pool does both, the rows only for a request the key lets in.
  struct Checked {
    Result<APIKey, ApiErrorInfo> principal;
    std::vector<ModelAliasRow> aliases;
  };
  const auto header = req.header("authorization");
  auto check = [manager = state.auth_manager, authorization = header ? std::optional<std::string>(*header) : std::nullopt,
                store = state.store] {
    Checked c{norvix::authorize_request(manager.get(), authorization, KeyPermission::Inference), {}};
    if (c.principal) c.aliases = read_model_aliases_or_empty(store);
    return c;
  };
  auto checked = co_await run_blocking(std::move(check));
  if (!checked.principal) co_return std::move(checked.principal).error();
  auto& principal = checked.principal;

  const auto active = state.active_model_id ? state.active_model_id->get() : std::nullopt;
  const auto served = state.served_model_ids ? state.served_model_ids->read() : std::vector<std::string>{};
  auto resolved = try_resolve(model, active, served, checked.aliases, state.list_mock);
  if (!resolved) co_return model_not_found_error(model);

  const auto& allowed = principal->allowed_models;
  if (!key_allows_model(allowed, model) && !key_allows_model(allowed, *resolved)) {
    co_return api_error("Model '" + model + "' is not allowed for this API key", "permission_denied",
                        "model_not_allowed", "model");
  }
  co_return ResolvedCall{std::move(principal).value(), std::move(*resolved)};
}

std::optional<std::string> resolve_model_dir(const ApiServerState& state, std::string_view resolved_id) {
  const std::string id(trim(resolved_id));
  if (!id.empty() && ascii_lower(id) != "default" && state.engine_manager) {
    if (auto engine = state.engine_manager->get_engine(id)) {
      if (auto path = engine->bound_model_path(); path && !trim(*path).empty()) return path;
    }
  }
  if (auto env = read_env("VESMAR_MODEL_PATH"); env && !trim(*env).empty()) return env;
  return std::nullopt;
}

ErrorDetail no_model_dir_error(std::string_view requested, std::string_view resolved) {
  return api_error("No MLX model directory resolved for '" + std::string(requested) + "' (canonical: '" +
                               std::string(resolved) +
                               "'). Load this model in Norvix (Models tab) so the local API can use its path, set "
                               "VESMAR_MODEL_PATH, or use a catalog id with a configured environment path.",
                           "invalid_request_error", "model_not_loaded", "model");
}

bool kv_cache_quantized(std::string_view resolved_id, const std::optional<std::string>& model_dir) {
  std::optional<std::string_view> dir;
  if (model_dir) dir = *model_dir;
  return resolve_quantized_kv_mode(resolved_id, dir).apply_cap;
}

std::string user_preview(const std::vector<IpcChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (ascii_lower(it->role) == "user") return std::string(utf8_prefix(utf8_lossy(it->content), 120));
  }
  return {};
}

std::optional<std::string> header_copy(const HttpRequest& req, std::string_view name) {
  if (auto h = req.header(name)) return std::string(*h);
  return std::nullopt;
}

UiLanguageHeaders ui_language_headers(const HttpRequest& req) {
  return {header_copy(req, "x-ui-lang"), header_copy(req, "x-vesmar-ui-lang"), header_copy(req, "accept-language")};
}

nlohmann::ordered_json completion_body(std::string_view id_prefix, std::string_view object, const std::string& model,
                                       nlohmann::ordered_json choice, std::uint32_t prompt, std::uint32_t completion) {
  nlohmann::ordered_json body;
  body["id"] = random_completion_id(id_prefix);
  body["object"] = object;
  body["created"] = now_secs();
  body["model"] = model;
  body["choices"] = nlohmann::ordered_json::array({std::move(choice)});
  body["usage"] = {{"prompt_tokens", prompt}, {"completion_tokens", completion},
                   {"total_tokens", saturating_add_u32(prompt, completion)}};
  return body;
}

UsageTurnGuard::UsageTurnGuard(std::shared_ptr<UsageAnalyticsState> analytics, std::string turn_id,
                               std::uint32_t prompt_estimate, std::uint32_t max_tokens)
    : analytics_(std::move(analytics)),
      turn_id_(std::move(turn_id)),
      prompt_estimate_(prompt_estimate),
      max_tokens_(max_tokens) {}

UsageTurnGuard::UsageTurnGuard(UsageTurnGuard&& other) noexcept
    : analytics_(std::move(other.analytics_)),
      turn_id_(std::move(other.turn_id_)),
      prompt_estimate_(other.prompt_estimate_),
      max_tokens_(other.max_tokens_) {
  other.analytics_.reset();
}

UsageTurnGuard& UsageTurnGuard::operator=(UsageTurnGuard&& other) noexcept {
  if (this != &other) {
    analytics_ = std::move(other.analytics_);
    other.analytics_.reset();
    turn_id_ = std::move(other.turn_id_);
    prompt_estimate_ = other.prompt_estimate_;
    max_tokens_ = other.max_tokens_;
  }
  return *this;
}

namespace {

// Past the stop's grace the server cuts every request still running and no
// worker exchange starts any more.
bool past_stop_grace() { return program_stop_begun() && Clock::now() >= program_stop_grace_end(); }

}  // namespace

UsageTurnGuard::~UsageTurnGuard() {
  if (!analytics_) return;
  // A client that left before the stop's grace ended is the one that ended its request.
  analytics_->record_turn_failure(turn_id_, past_stop_grace() ? kExchangesStopped : "client disconnected",
                                  prompt_estimate_);
}

asio::awaitable<UsageTurnGuard> UsageTurnGuard::begin(const ApiServerState& state, const std::string& model_id,
                                                      const std::string& preview, std::uint64_t message_count,
                                                      std::uint32_t prompt_estimate, std::uint32_t max_tokens) {
  if (!state.usage_analytics) co_return UsageTurnGuard{};
  // A request that got its place only after the grace (a holder the stop cut
  // let it go) can start no work: it is refused as one still waiting for its
  // place is, without a turn.
  if (past_stop_grace()) co_return UsageTurnGuard{};
  // Opening a turn only adds it to the in-memory table (nothing is written
  // until it closes): done here, without a hop to the blocking pool, so no
  // cancellation can fall between the turn opening and the guard holding it.
  auto analytics = state.usage_analytics;
  auto turn_id = analytics->begin_usage_turn(model_id, preview, message_count, prompt_estimate, max_tokens);
  co_return UsageTurnGuard(std::move(analytics), std::move(turn_id), prompt_estimate, max_tokens);
}

// The guard's turn moves into a guard local to the closing coroutine: the
// record runs on the pool, and should this coroutine be cancelled before the
// record ran, the local guard's destructor still closes the turn (closing a
// turn twice does nothing).
asio::awaitable<void> UsageTurnGuard::success(std::string reply) {
  if (!analytics_) co_return;
  UsageTurnGuard closing = std::move(*this);
  co_await run_blocking(
      [&] { closing.analytics_->record_turn_success(closing.turn_id_, reply, closing.prompt_estimate_, closing.max_tokens_); });
  closing.analytics_.reset();
}

asio::awaitable<void> UsageTurnGuard::failure(std::string error) {
  if (!analytics_) co_return;
  UsageTurnGuard closing = std::move(*this);
  co_await run_blocking([&] { closing.analytics_->record_turn_failure(closing.turn_id_, error, closing.prompt_estimate_); });
  closing.analytics_.reset();
}

asio::awaitable<std::variant<AdmissionPermit, AdmissionRejection>> admit_counted(const ApiServerState& state,
                                                                               std::uint32_t prompt_estimate,
                                                                               std::uint32_t max_tokens) {
  auto outcome = co_await admit_inference_request(state.admission, prompt_estimate, max_tokens);
  if (auto* rejection = std::get_if<AdmissionRejection>(&outcome)) {
    count_admission_rejection(*rejection);
    log_admission_rejection(*state.admission, *rejection);
  }
  co_return outcome;
}

asio::awaitable<AttemptLoopResult> run_attempts(const Attempt& attempt, Clock::time_point deadline,
                                                std::string_view route_label) {
  auto& stats = legacy_concurrency_stats();
  const std::uint32_t max_retries = timeout_retry_max_retries();
  std::uint64_t backoff_ms = timeout_retry_initial_backoff_ms();
  AttemptLoopResult result;
  asio::steady_timer timer(co_await asio::this_coro::executor);

  // A retry is counted and logged only when it runs: an attempt that ran
  // out of the wall clock leaves no time for another, and neither does a
  // failure whose backoff would reach the deadline.
  bool retrying = false;
  while (true) {
    if (Clock::now() >= deadline) {
      result.wall_clock = true;
      co_return result;
    }
    if (retrying) {
      ++result.retries_used;
      stats.nonstream_timeout_retry_attempts.fetch_add(1, std::memory_order_relaxed);
    }
    timer.expires_at(deadline);
    auto raced = co_await (attempt() || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
      result.wall_clock = true;
      co_return result;
    }
    auto outcome = std::get<0>(std::move(raced));
    if (outcome) {
      result.reply = std::move(outcome).value();
      co_return result;
    }
    std::string err = std::move(outcome).error();
    const std::uint64_t used = std::min(backoff_ms, timeout_retry_max_backoff_ms());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (result.retries_used >= max_retries || !retried_after_failure(err) ||
        left <= std::chrono::milliseconds(used)) {
      result.error = std::move(err);
      co_return result;
    }
    log::warn("tarvel::openai", "non-stream " + std::string(route_label) + " timeout-like failure; retrying with backoff",
              {{"retries_used", result.retries_used + 1},
               {"max_retries", max_retries},
               {"backoff_ms", used},
               {"err", loggable_text(err)}});
    timer.expires_after(std::chrono::milliseconds(used));
    co_await timer.async_wait(asio::use_awaitable);
    retrying = true;
    const std::uint64_t doubled = backoff_ms > UINT64_MAX / 2 ? UINT64_MAX : backoff_ms * 2;
    backoff_ms = std::min(doubled, timeout_retry_max_backoff_ms());
  }
}

asio::awaitable<void> charge_key_usage(const ApiServerState& state, const std::string& key_id,
                                       std::uint32_t prompt_tokens, std::uint32_t completion_tokens) {
  if (!state.auth_manager || key_id == kAnonymousKeyId) co_return;
  auto manager = state.auth_manager;
  co_await run_blocking([&] { (void)manager->record_key_usage(key_id, prompt_tokens, completion_tokens); });
}

}  // namespace norvix
