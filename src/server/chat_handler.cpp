/*
 * Serves a chat call from parsed body to reply. The handler takes a work ticket, parses the body
 * and lets prepare_chat authorize, validate and convert it into a PreparedChat. From there a plain
 * call goes through run_non_streamed, which takes admission, runs the attempts and records usage,
 * while a streamed call is handed over to start_chat_stream. A refusal at any stage before that
 * becomes an error response and no inference starts.
 */
#include "server/chat_handler.h"
#include "server/embeddings_handler.h"

#include <boost/asio/this_coro.hpp>

#include "base/text.h"
#include "base/tokens.h"
#include "engine/inference_tuner.h"
#include "engine/model_lookup.h"
#include "hub/model_lists.h"
#include "inference/ipc_messages.h"
#include "server/chat_request.h"
#include "server/chat_rules.h"
#include "server/chat_stream.h"
#include "server/completions_handler.h"
#include "server/http/blocking_pool.h"
#include "server/inference_limits.h"
#include "server/inference_route.h"
#include "server/microbatch.h"
#include "server/model_routes.h"
#include "server/openai_compat.h"
#include "server/program_stop.h"

namespace norvix {
namespace {

namespace asio = boost::asio;

// With a quantized KV cache the logit bias and both penalties are left out without an error;
// temperature, top_p and stop sequences are passed on in either case.
IpcGenerationOptions chat_options(const ChatCompletionRequest& r, bool quantized_kv) {
  IpcGenerationOptions o;
  o.temperature = r.temperature;
  o.top_p = r.top_p;
  o.stop = stop_sequences(r.stop);
  if (!quantized_kv) {
    if (r.logit_bias && !r.logit_bias->empty()) o.logit_bias = *r.logit_bias;
    o.frequency_penalty = r.frequency_penalty;
    o.presence_penalty = r.presence_penalty;
  }
  return o;
}

// Everything the handler settles before it runs the inference.
struct PreparedChat {
  // The name as the client sent it, echoed in the response; lookups, usage and tuning go by
  // call.resolved_id instead.
  std::string requested_model;
  ResolvedCall call;
  // Set whenever prepare_chat succeeds, since a missing folder is refused there.
  std::optional<std::string> model_dir;
  bool quantized_kv = false;
  std::uint32_t prompt_estimate = 1;
  std::uint32_t token_limit = 1024;
  std::string preview;
  std::uint64_t message_count = 0;
  BackendChatRequest backend_request;
};

// The checks run in a fixed order and the first failure ends the call, so a request with several
// faults is answered with the earliest one. The key and the model are settled before the messages
// are converted. On success the converted messages have moved into backend_request, but `r` is
// still read by the handler for its stream settings.
asio::awaitable<std::variant<PreparedChat, ErrorDetail>> prepare_chat(const ApiServerState& state,
                                                                    const HttpRequest& req,
                                                                    ChatCompletionRequest& r) {
  PreparedChat p;
  p.requested_model = r.model;
  auto resolved = co_await authorize_and_resolve(state, req, r.model);
  if (auto* err = std::get_if<ErrorDetail>(&resolved)) co_return std::move(*err);
  p.call = std::get<ResolvedCall>(std::move(resolved));

  if (auto e = apply_tools_compat(r, tools_compat_mode())) co_return std::move(*e);
  if (auto e = apply_response_format_compat(r, response_format_compat_mode())) co_return std::move(*e);
  if (auto e = check_n(r)) co_return std::move(*e);
  if (auto e = check_sampling_ranges(r)) co_return std::move(*e);
  auto vlm = header_copy(req, "x-vesmar-http-vlm");
  auto converted = co_await run_for_body(
      req, [&r, images = image_input_enabled(vlm)] { return convert_messages(r.messages, images); });
  const FreedWithBody converted_freed(req, converted);
  if (converted.error) co_return std::move(*converted.error);
  auto& conv = *converted.converted;

  // The sum is capped instead of wrapping, because a wrapped total would look small and pass the
  // limit. With text_bytes at UINT64_MAX - 1 and 3 attachment bytes the sum wraps to 1, which is
  // below text_bytes, so UINT64_MAX is used.
  const std::uint64_t weighted =
      conv.text_bytes + conv.attachment_bytes < conv.text_bytes ? UINT64_MAX : conv.text_bytes + conv.attachment_bytes;
  if (auto refusal = check_chat_request_limits(conv.messages.size(), weighted, conv.attachment_bytes)) {
    co_return messages_error(*refusal, "messages", "chat_payload_too_large");
  }
  p.model_dir = resolve_model_dir(state, p.call.resolved_id);
  // The capability lookup reads the model's folder and the model list
  // (business cache, else the Hub): blocking work.
  ModelCapability capability = ModelCapability::VisionChat;
  // A request without images skips the lookup and keeps the VisionChat default, so the text-only
  // refusal below cannot hit it.
  if (conv.has_images) {
    // The id and folder are captured by copy, so the lookup does not depend on `p` while it runs.
    auto lookup = [id = p.call.resolved_id, dir = p.model_dir] {
      return resolve_model_capability(current_model_sources_with_hub(), id, dir);
    };
    capability = co_await run_long(std::move(lookup));
  }
  if (capability == ModelCapability::TextOnly) {
    co_return messages_error("Model '" + r.model +
                                 "' does not support image input (capability: text_only). Choose a vision model or "
                                 "remove images.",
                             "model", "model_capability_mismatch");
  }
  // Placed after the size limits and before the estimate and the count: whatever is injected is
  // not held against the client's limits, but it does enter the prompt estimate and message_count.
  if (ui_language_is_zh(ui_language_headers(req))) inject_zh_system_prompt(conv.messages);

  // Refused only here, so a text-only model sent images gets the capability error even when its
  // folder is missing.
  if (!p.model_dir) co_return no_model_dir_error(r.model, p.call.resolved_id);
  // The check comes before quantized_kv is known, so a bad bias is refused even for a model whose
  // options would then leave it out.
  if (r.logit_bias && !r.logit_bias->empty()) {
    // The ids are checked against the model's files, a tokenizer.json of
    // tens of MiB among them: blocking work.
    auto check = [bias = r.logit_bias, dir = p.model_dir] { return check_logit_bias(bias, dir); };
    auto refusal = co_await run_long(std::move(check));
    if (refusal) co_return std::move(*refusal);
  }
  p.quantized_kv = kv_cache_quantized(p.call.resolved_id, p.model_dir);

  p.token_limit = clamp_chat_token_limit(r.max_tokens);
  // Estimate, preview and count must all be taken before the messages are moved out of `conv`
  // below.
  co_await run_for_body(req, [&p, &conv] {
    p.prompt_estimate = estimate_prompt_tokens(clone_role_content_pairs(conv.messages));
    p.preview = user_preview(conv.messages);
  });
  p.message_count = conv.messages.size();

  auto& b = p.backend_request;
  b.options = chat_options(r, p.quantized_kv);
  b.messages = std::move(conv.messages);
  // The messages as sent serve only pictures on the official road; a copy of
  // each attempt's request carries nothing else it does not use.
  if (conv.has_images) b.raw_messages = std::move(conv.raw_messages);
  b.model_path = p.model_dir;
  b.model_id = model_id_unless_default(p.call.resolved_id);
  b.max_tokens = p.token_limit;
  b.vision = conv.has_images;
  co_return p;
}

nlohmann::ordered_json chat_response_json(const std::string& model, const BackendChatReply& reply,
                                          std::uint32_t prompt, std::uint32_t completion) {
  ChatMessage message;
  message.role = "assistant";
  message.content = reply.text;
  nlohmann::ordered_json choice;
  choice["index"] = 0;
  choice["message"] = chat_message_to_json(message);
  // A reply without a finish reason is reported as "stop".
  choice["finish_reason"] = reply.finish_reason.value_or("stop");
  return completion_body("chatcmpl-", "chat.completion", model, std::move(choice), prompt, completion);
}

// One legacy attempt: the micro-batch queue when the request qualifies, else the chat router.
asio::awaitable<Result<BackendChatReply, std::string>> legacy_attempt(const BackendChatRequest& request,
                                                                     std::uint32_t prompt_estimate) {
  // The batch path is given its own deadline from the chat timeout, besides the one run_attempts
  // applies around the attempt.
  if (qualifies_for_microbatch(request)) {
    co_return co_await submit_legacy_microbatch(request, prompt_estimate, deadline_after_secs(chat_timeout_secs()));
  }
  auto backend = legacy_backend();
  auto reply = co_await backend->chat(request);
  // A prompt count of zero is taken as not reported and replaced by the estimate.
  if (reply && reply->prompt_tokens == 0) reply->prompt_tokens = prompt_estimate;
  co_return reply;
}

// Runs one call in the order lock, admission, usage turn, attempts, bookkeeping. The admission
// permit is moved into a shared pointer on the request, so copies of the request share one
// admission instead of each needing their own.
asio::awaitable<HttpResponse> run_non_streamed(const ApiServerState& state, PreparedChat p) {
  std::optional<SemaphorePermit> lock;
  auto lock_gate = inference_lock();
  // Only models with a quantized KV cache take this lock. It is acquired before admission, so a
  // call waiting for it holds no admission meanwhile, and it is kept until this coroutine ends.
  if (p.quantized_kv) lock = co_await lock_gate->acquire(1);
  auto admitted = co_await admit_counted(state, p.prompt_estimate, p.token_limit);
  if (auto* rejection = std::get_if<AdmissionRejection>(&admitted)) {
    co_return error_response(admission_rejection_error(*state.admission, *rejection));
  }
  // The work done for the request keeps its admission until it has ended,
  // also when the client leaves before.
  p.backend_request.held = std::make_shared<AdmissionPermit>(std::move(std::get<AdmissionPermit>(admitted)));
  // Begun after admission, so a rejected request opens no usage turn.
  auto turn = co_await UsageTurnGuard::begin(state, p.call.resolved_id, p.preview, p.message_count,
                                             p.prompt_estimate, p.token_limit);
  // Kind and backend are read once before the first attempt, so a retry does not change the kind
  // midway. Without a backend registry the legacy road is used.
  const auto kind = state.backends ? state.backends->kind() : InferenceBackendKind::Legacy;
  auto backend = state.backends ? current_backend(*state.backends) : legacy_backend();
  const std::uint64_t timeout = chat_timeout_secs();

  // The closure is a coroutine that captures by reference, and captures live in the closure
  // object, not in the coroutine frame. It therefore needs a named local that outlives the awaited
  // attempts.
  Attempt attempt = [&]() -> asio::awaitable<Result<BackendChatReply, std::string>> {
    if (kind == InferenceBackendKind::Official) co_return co_await backend->chat(p.backend_request);
    co_return co_await legacy_attempt(p.backend_request, p.prompt_estimate);
  };
  auto outcome = co_await run_attempts(attempt, deadline_after_secs(timeout), "chat");

  if (!outcome.reply) {
    // The error text is read only when the wall clock did not end the run, as a timeout need not
    // carry one.
    const std::string text = outcome.wall_clock ? "inference wall-clock timeout" : *outcome.error;
    co_await turn.failure(text);
    tuner_on_inference_failure(p.model_dir, p.call.resolved_id, text);
    co_return error_response(outcome.wall_clock ? wall_clock_timeout_error(timeout) : map_inference_error(text));
  }
  // Counts calls that succeeded after at least one retry, not the retries themselves. Relaxed
  // order is enough because no other data is published through the counter.
  if (outcome.retries_used > 0) {
    legacy_concurrency_stats().nonstream_timeout_retry_successes.fetch_add(1, std::memory_order_relaxed);
  }
  auto& reply = *outcome.reply;
  co_await turn.success(reply.text);
  tuner_on_inference_success(p.model_dir, p.call.resolved_id);
  // The same two numbers go into the response and the key's charge. A reply reporting 0 and 0
  // tokens with an estimate of 42 is charged 42 prompt tokens and 1 completion token.
  const std::uint32_t prompt = reply.prompt_tokens == 0 ? p.prompt_estimate : reply.prompt_tokens;
  const std::uint32_t completion = std::max<std::uint32_t>(reply.completion_tokens, 1);
  auto body = chat_response_json(p.requested_model, reply, prompt, completion);
  co_await charge_key_usage(state, p.call.principal.key_id, prompt, completion);
  co_return typed_body_response(std::string(kContentTypeJson), dump_compact(body));
}

}  // namespace

asio::awaitable<HttpResponse> chat_completions_handler(const ApiServerState& state, HttpRequest& req) {
  // The request's ticket, taken as it is served: its exchanges, a stream's
  // included, are entered with it. A request read after the program's stop
  // began gets none and starts nothing.
  const auto accepted = accept_program_work();
  if (!accepted) co_return error_response(map_inference_error(kExchangesStopped));
  auto parsed = co_await run_for_body(req, [&req] { return chat_request_from_json(req.json); });
  const FreedWithBody parsed_freed(req, parsed);
  if (!parsed) co_return json_body_rejection(parsed.error());
  auto prepared = co_await prepare_chat(state, req, *parsed);
  if (auto* err = std::get_if<ErrorDetail>(&prepared)) co_return error_response(*err);
  auto& p = std::get<PreparedChat>(prepared);
  // Set before the two roads part, so both the plain and the streamed call carry the ticket.
  p.backend_request.work = accepted.ticket();
  if (!parsed->stream) co_return co_await run_non_streamed(state, std::move(p));

  // No lock, admission or usage turn has been taken for a stream at this point, which is why the
  // KV flag, the estimate, the limit and the preview travel along. The request is moved last,
  // after the other fields are copied.
  ChatStreamStart start;
  start.requested_model = p.requested_model;
  start.resolved_id = p.call.resolved_id;
  start.model_dir = p.model_dir;
  start.preview = p.preview;
  start.message_count = p.message_count;
  start.prompt_estimate = p.prompt_estimate;
  start.token_limit = p.token_limit;
  start.quantized_kv = p.quantized_kv;
  start.include_usage = parsed->include_usage;
  start.key_id = p.call.principal.key_id;
  start.request = std::move(p.backend_request);
  co_return co_await start_chat_stream(state, std::move(start));
}

// Each route captures its own copy of the state, so the caller's object need not outlive the
// router. The handlers receive a reference to that copy.
void register_openai_routes(Router& router, const ApiServerState& state) {
  // Inference is cancelled whole when its client goes.
  router.post_watched("/v1/chat/completions",
                      [state](HttpRequest& req) { return chat_completions_handler(state, req); });
  router.post_watched("/v1/completions", [state](HttpRequest& req) { return completions_handler(state, req); });
  router.post_watched("/v1/embeddings", [state](HttpRequest& req) { return embeddings_handler(state, req); });
  register_model_routes(router, state);
}

}  // namespace norvix
