#include "inference/chat_router.h"

#include "base/log.h"
#include "base/text.h"
#include "inference/ipc_errors.h"
#include "inference/ipc_settings.h"
#include "inference/mlx_runtime.h"
#include "inference/resident_worker.h"
#include "inference/route_metrics.h"
#include "inference/subprocess_worker.h"
#include "inference/worker_exchanges.h"

namespace norvix {
namespace {

using Clock = std::chrono::steady_clock;

bool has_model_path(const IpcChatInput& input) { return input.model_path && !trim(*input.model_path).empty(); }

std::string path_tail(const IpcChatInput& input) {
  return has_model_path(input) ? output_tail_preview(*input.model_path) : std::string();
}

// The resident worker may serve this request: the quantized-KV policy does
// not apply, the worker is switched on, its script exists and a model path is given.
bool resident_allowed(const IpcChatInput& input, bool quantized_kv_active) {
  return !quantized_kv_active && resident_worker_enabled() && resident_worker_script_exists() && has_model_path(input);
}

void log_routing(const char* message, const char* phase, const IpcChatInput& input, bool has_images) {
  NVX_LOG_INFO("session_chat", message,
               {{"phase", phase},
                {"has_images", has_images},
                {"resident_effective", resident_worker_enabled()},
                {"resident_script_ok", resident_worker_script_exists()},
                {"has_model_path", has_model_path(input)},
                {"model_path_tail", path_tail(input)},
                {"max_tokens", input.max_tokens},
                {"profile", input.model_id.value_or("")}});
}

// Runs `road` under the exchange's lease: with the caller's cancellation, or
// with the lease's own when the caller gave none, so the stop reaches it.
template <class Road>
auto under_lease(const IpcChatInput& input, const ExchangeLease& lease, Road&& road) {
  if (input.cancelled) return road(input);
  IpcChatInput watched = input;
  watched.cancelled = lease.cancelled();
  return road(watched);
}

// The request's claim on its model's files for the resident route, from its
// routing to its end: a model unloaded under it gets no fallback child.
std::shared_ptr<const ResidentWant> claim_files(const IpcChatInput& input) {
  return std::make_shared<const ResidentWant>(canonical_model_path(*input.model_path));
}

Result<std::string, std::string> route_chat(const IpcChatInput& input);
Result<std::string, std::string> route_chat_stream(const IpcChatInput& input, const ChatEventSink& sink);
void route_delta_stream(const IpcChatInput& input, const DeltaSink& sink);

}  // namespace

bool per_request_may_answer(std::string_view e) {
  const auto code = error_code_of(e);
  const bool bound_ran_out = code == mlx_error_code::kIpcReadTimeout || code == mlx_error_code::kIpcConnectTimeout ||
                             code == mlx_error_code::kStreamTimeout;
  return !bound_ran_out && !is_request_refusal(e) && e != kCallerGone && e != kModelNoLongerLoaded;
}

bool is_resident_capability_error(std::string_view e) {
  return contains(e, "worker_no_vlm") || contains(e, "resident_no_images") || contains(e, "resident_no_multimodal");
}

bool is_stream_fallback_error(std::string_view e) { return is_resident_capability_error(e); }

Result<std::string, std::string> generate_chat(const IpcChatInput& input) {
  const auto lease = enter_worker_exchange(input.work, input.cancelled);
  if (!lease) return Err(std::string(kExchangesStopped));
  return under_lease(input, lease, route_chat);
}

Result<std::string, std::string> generate_chat_stream(const IpcChatInput& input, const ChatEventSink& sink) {
  const auto lease = enter_worker_exchange(input.work, input.cancelled);
  if (!lease) {
    sink(stream_error_event(kExchangesStopped, "server_shutting_down", input.max_tokens, Clock::now()));
    return Err(std::string(kExchangesStopped));
  }
  return under_lease(input, lease, [&sink](const IpcChatInput& watched) { return route_chat_stream(watched, sink); });
}

void resident_delta_stream(const IpcChatInput& input, const DeltaSink& sink) {
  const auto lease = enter_worker_exchange(input.work, input.cancelled);
  if (!lease) {
    sink(DeltaItem{true, kExchangesStopped});
    return;
  }
  under_lease(input, lease, [&sink](const IpcChatInput& watched) { route_delta_stream(watched, sink); });
}

namespace {

Result<std::string, std::string> route_chat(const IpcChatInput& input) {
  const bool has_images = count_image_attachments(input.messages);
  const bool kv_active = record_quantized_kv_for_request(input.model_id, input.model_path);
  log_routing("MLX blocking chat: routing (resident vs subprocess)", "generate_chat.begin", input, has_images);
  log_attachment_summary("IPC 会话附件摘要（阻塞式路由；末条 user；无 base64 正文）", "mlx_ipc.blocking.attachments",
                         std::nullopt, input.messages);
  if (resident_allowed(input, kv_active)) {
    const auto want = claim_files(input);
    // resident_generate takes the slot in the request's turn with the model's
    // worker (starting it when needed), accounts its own failure and counts a
    // vision code once; the router only decides the fallback.
    auto answer = resident_generate(input);
    if (answer.ok()) {
      mlx_route_metrics().resident_blocking_ok.fetch_add(1);
      NVX_LOG_INFO("session_chat", "MLX blocking chat: completed via resident worker",
                   {{"phase", "generate_chat.resident_ok"}, {"out_chars", count_code_points(*answer)}});
      NVX_LOG_DEBUG("mlx_route", "mlx chat route selected", {{"route", "resident_blocking"}, {"has_images", has_images}});
      return answer;
    }
    if (want->unloaded()) return Err(std::string(kModelNoLongerLoaded));
    if (!per_request_may_answer(answer.error())) return answer;
    NVX_LOG_WARN("mlx_resident", "resident generate failed, fallback: " + answer.error());
    // A caller that went away, or is past its deadline, or whose model was
    // unloaded, gets no fallback child, nor does anyone once the program stops.
    if (worker_exchanges_stopped()) return Err(std::string(kExchangesStopped));
    if (want->unloaded()) return Err(std::string(kModelNoLongerLoaded));
    if (caller_gone(input.cancelled)) return Err(std::string(kCallerGone));
    if (input.deadline && Clock::now() >= *input.deadline) {
      return Err(std::string("ipc_read_timeout|caller deadline passed"));
    }
  }
  mlx_route_metrics().subprocess_blocking_calls.fetch_add(1);
  NVX_LOG_INFO("session_chat", "MLX blocking chat: using subprocess mlx_ipc_chat",
               {{"phase", "generate_chat.subprocess"}, {"has_images", has_images}});
  log_attachment_summary("IPC 会话附件摘要（阻塞式子进程；末条 user；无 base64 正文）",
                         "mlx_ipc.blocking.subprocess_attachments", std::nullopt, input.messages);
  NVX_LOG_DEBUG("mlx_route", "mlx chat route selected", {{"route", "subprocess_blocking"}, {"has_images", has_images}});
  return subprocess_blocking_chat(input);
}

Result<std::string, std::string> route_chat_stream(const IpcChatInput& input, const ChatEventSink& sink) {
  const bool has_images = count_image_attachments(input.messages);
  const bool kv_active = record_quantized_kv_for_request(input.model_id, input.model_path);
  const auto started = Clock::now();
  const auto prompt_estimate = estimate_prompt_tokens(clone_role_content_pairs(input.messages));
  log_routing("MLX streaming chat: routing (resident vs subprocess)", "generate_chat_stream.begin", input, has_images);
  log_attachment_summary("IPC 会话附件摘要（流式路由；末条 user；无 base64 正文）", "mlx_ipc.stream.routing_attachments",
                         std::nullopt, input.messages);
  const auto script = mlx_chat_script_path();
  if (!chat_script_exists(script)) {
    std::string e = "未找到 MLX IPC 脚本: " + script + "（正式版不返回占位回复）";
    sink(stream_error_event(e, "mlx_script_missing", input.max_tokens, started));
    return Err(std::move(e));
  }
  // The hard time-out is the stream's own bound: it ends a wait for the
  // worker's slot, and then the stream, though not the model load between.
  const auto hard_ms = stream_hard_timeout_ms();
  const auto timeout_text = "stream_timeout|resident stream exceeded " + std::to_string(hard_ms) + "ms";
  bool timeout_sent = false;
  auto send_timeout = [&] {
    NVX_LOG_WARN("mlx_resident", "resident stream hard-timeout: " + timeout_text);
    sink(stream_error_event(timeout_text, std::string(mlx_error_code::kStreamTimeout), input.max_tokens, started));
    timeout_sent = true;
  };
  auto hard_timeout = [&]() -> Result<std::string, std::string> {
    // No other road runs past the bound that ran out.
    if (!timeout_sent) send_timeout();
    return Err(timeout_text);
  };
  std::shared_ptr<const ResidentWant> want;
  if (resident_allowed(input, kv_active)) {
    want = claim_files(input);
    // The stream takes the slot in its turn with the model's worker (starting
    // it when needed) within its hard bound, then streams within it.
    auto streamed = resident_chat_stream(input, sink, prompt_estimate, started,
                                         Clock::now() + std::chrono::milliseconds(hard_ms), send_timeout);
    if (streamed.ok()) {
      mlx_route_metrics().resident_stream_ok.fetch_add(1);
      NVX_LOG_DEBUG("mlx_route", "mlx chat stream route selected", {{"route", "resident_stream"}, {"has_images", has_images}});
      return std::move(*streamed);
    }
    const auto& failure = streamed.error();
    // The exchange has ended in its worker (or shut it down) before releasing the slot.
    if (failure.hard_timeout) return hard_timeout();
    if (want->unloaded()) {
      sink(stream_error_event(kModelNoLongerLoaded, std::string(error_code_of(kModelNoLongerLoaded)),
                              input.max_tokens, started));
      return Err(std::string(kModelNoLongerLoaded));
    }
    // A worker that could not be started leaves the request to a per-request
    // child, as a capability the worker lacks does; nothing else falls back.
    const bool fallback =
        failure.start_failed ? per_request_may_answer(failure.error) : is_stream_fallback_error(failure.error);
    if (!fallback) {
      NVX_LOG_WARN("mlx_resident", "resident stream failed (no fallback): " + failure.error);
      const std::string code = failure.never_reached ? std::string(error_code_of(failure.error)) : "resident_stream";
      sink(stream_error_event(failure.error, code, input.max_tokens, started));
      return Err(failure.error);
    }
    mlx_route_metrics().resident_to_subprocess_fallbacks.fetch_add(1);
    NVX_LOG_INFO("mlx_resident", "resident stream failed, falling back to mlx_ipc_chat subprocess: " + failure.error);
    // Only the worker that failed, and only while it still runs: by now the
    // slot may hold a worker another caller has just started.
    if (failure.live_worker) shutdown_resident_worker_if(*failure.live_worker);
  }
  if (want && want->unloaded()) {
    sink(stream_error_event(kModelNoLongerLoaded, std::string(error_code_of(kModelNoLongerLoaded)), input.max_tokens,
                            started));
    return Err(std::string(kModelNoLongerLoaded));
  }
  return subprocess_stream_with_hard_timeout(input, sink);
}

}  // namespace

Result<StreamChatOutcome, std::string> stream_chat_to_channel(const IpcChatInput& input) {
  StreamChatOutcome out;
  auto r = generate_chat_stream(input, [&](const ChatStreamEvent& e) {
    out.events.push_back(e);
    return true;
  });
  if (!r.ok()) return Err(r.error());
  out.text = std::move(*r);
  for (auto it = out.events.rbegin(); it != out.events.rend(); ++it) {
    if (!it->done) continue;
    out.first_token_ms = it->first_token_ms;
    out.duration_ms = it->duration_ms;
    out.prompt_tokens_est = it->prompt_tokens_est;
    out.completion_tokens_est = it->completion_tokens_est;
    out.total_tokens_est = it->total_tokens_est;
    break;
  }
  return out;
}

namespace {

void route_delta_stream(const IpcChatInput& input, const DeltaSink& sink) {
  count_image_attachments(input.messages);
  const bool kv_active = record_quantized_kv_for_request(input.model_id, input.model_path);
  const auto script = mlx_chat_script_path();
  if (!chat_script_exists(script)) {
    sink(DeltaItem{true, "未找到 MLX IPC 脚本: " + script + "（正式版不返回占位回复）"});
    return;
  }
  std::shared_ptr<const ResidentWant> want;
  if (resident_allowed(input, kv_active)) {
    IpcChatInput trimmed = input;
    trimmed.model_path = std::string(trim(*input.model_path));
    want = claim_files(input);
    // The exchange takes the slot in its turn with the model's worker,
    // starting it when needed. A capability error is held back: the
    // per-request route answers instead.
    bool capability_fallback = false;
    auto error = resident_delta_exchange(trimmed, [&](const DeltaItem& item) {
      if (item.is_error && is_resident_capability_error(item.text)) {
        capability_fallback = true;
        return true;
      }
      return sink(item);
    });
    if (!capability_fallback) return;
    (void)error;
    mlx_route_metrics().resident_to_subprocess_fallbacks.fetch_add(1);
  }
  if (caller_gone(input.cancelled)) return;
  if (want && want->unloaded()) {
    sink(DeltaItem{true, kModelNoLongerLoaded});
    return;
  }
  auto error = subprocess_delta_stream(input, [&](const std::string& text) { return sink(DeltaItem{false, text}); });
  if (error) sink(DeltaItem{true, *error});
}

}  // namespace

}  // namespace norvix
