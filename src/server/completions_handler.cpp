/*
 * Turns a text-completion request into one chat turn and answers with a single JSON body. The body
 * is parsed first, because authorization and model resolution need its model name; then come the
 * checks that need no model files, admission, the model directory and the backend call. The
 * admission permit and the work ticket travel inside the backend request, while a usage turn is
 * opened before the call and closed as failure or success after it. Token counts settled after the
 * reply feed both the answer and the key's charge, so the two agree.
 */
#include "auth/api_error.h"
#include "server/completions_handler.h"

#include "server/official_backend.h"

#include "base/text.h"
#include "base/tokens.h"
#include "engine/inference_tuner.h"
#include "server/chat_rules.h"
#include "server/error_response.h"
#include "server/http/blocking_pool.h"
#include "server/inference_limits.h"
#include "server/inference_route.h"
#include "server/openai_compat.h"
#include "server/program_stop.h"

namespace norvix {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

ErrorDetail invalid(std::string message, std::string param, std::string code) {
  return api_error(std::move(message), "invalid_request_error", std::move(code), std::move(param));
}

// A list of strings becomes one text with a space between neighbours: ["a","b"] gives "a b", and
// an empty list gives "". One element of another type, such as a token id, fails the whole prompt.
Result<std::string, std::string> read_prompt(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string joined;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) return Err{std::string("data did not match any variant of untagged enum Prompt")};
      if (i > 0) joined += ' ';
      joined += v[i].get<std::string>();
    }
    return joined;
  }
  return Err{std::string("data did not match any variant of untagged enum Prompt")};
}

nlohmann::ordered_json completion_response_json(const std::string& model, const std::string& text,
                                                std::string_view finish_reason, std::uint32_t prompt,
                                                std::uint32_t completion) {
  // The ordered variant keeps insertion order, so the fields are written as index, text,
  // finish_reason; a plain json object would sort them by key.
  nlohmann::ordered_json choice;
  choice["index"] = 0;
  choice["text"] = text;
  choice["finish_reason"] = finish_reason;
  return completion_body("cmpl-", "text_completion", model, std::move(choice), prompt, completion);
}

// What the steps over the prompt make of it: its estimate, the worker's
// message and the preview of the usage turn.
struct PromptWork {
  std::uint32_t estimate = 1;
  std::vector<IpcChatMessage> messages;
  std::string preview;
};

PromptWork read_prompt_work(const std::string& prompt) {
  PromptWork w;
  // Saturating, so that an estimate near the 32-bit maximum stays there; a wrapped sum would reach
  // admission as a tiny request.
  w.estimate = saturating_add_u32(estimate_tokens(prompt), 4);
  w.messages.push_back(IpcChatMessage{"user", prompt, std::nullopt});
  w.preview = user_preview(w.messages);
  return w;
}

}  // namespace

Result<CompletionRequest, std::string> completion_request_from_json(const json& body) {
  // Arrays pass as well as objects, since each field is looked up by a name and a position
  // together.
  if (!body.is_object() && !body.is_array()) {
    return Err{std::string("invalid type: ") + body.type_name() + ", expected struct CompletionRequest"};
  }
  CompletionRequest r;
  const json* model = body_member(body, "model", 0);
  if (model == nullptr) return Err{std::string("missing field `model`")};
  if (!model->is_string()) return Err{std::string("model: invalid type: ") + model->type_name() + ", expected a string"};
  r.model = model->get<std::string>();
  const json* prompt = body_member(body, "prompt", 1);
  if (prompt == nullptr) return Err{std::string("missing field `prompt`")};
  auto text = read_prompt(*prompt);
  if (!text) return Err{std::move(text).error()};
  r.prompt = std::move(text).value();
  // The first bad field ends the reading, so a body with several mistakes reports them in this
  // order: model, prompt, sampling, echo.
  auto sampling = read_sampling_fields(body, r);
  if (!sampling) return Err{std::move(sampling).error()};
  if (const json* echo = body_member(body, "echo", 11)) {
    if (!echo->is_boolean()) return Err{std::string("echo: invalid type: ") + echo->type_name() + ", expected a boolean"};
    r.echo = echo->get<bool>();
  }
  return r;
}

asio::awaitable<HttpResponse> completions_handler(const ApiServerState& state, HttpRequest& req) {
  // The request's ticket (see chat_completions_handler).
  const auto accepted = accept_program_work();
  if (!accepted) co_return error_response(map_inference_error(kExchangesStopped));
  auto parsed = co_await run_for_body(req, [&req] { return completion_request_from_json(req.json); });
  if (!parsed) co_return json_body_rejection(parsed.error());
  const CompletionRequest& r = *parsed;

  // Key check and model resolution are one step and need r.model, which is why the body is parsed
  // before it.
  auto resolved = co_await authorize_and_resolve(state, req, r.model);
  if (auto* err = std::get_if<ErrorDetail>(&resolved)) co_return error_response(*err);
  const auto call = std::get<ResolvedCall>(std::move(resolved));
  if (r.stream) {
    co_return error_response(invalid(
        "Completion streaming (stream: true) is not supported; use /v1/chat/completions with stream instead",
        "stream", "unsupported_value"));
  }
  // Zero and more than one are refused separately, so that the client gets the code that fits: n=0
  // is below the minimum, n=2 is unsupported.
  if (r.n == 0) co_return error_response(invalid("n must be >= 1", "n", "integer_below_min_value"));
  if (r.n > 1) co_return error_response(invalid("Only n=1 is supported for completions", "n", "unsupported_value"));
  if (auto e = check_sampling_ranges(r)) co_return error_response(*e);
  // Limits are checked for one message whose length is the prompt's size in bytes, not in
  // characters.
  if (auto refusal = check_chat_request_limits(1, r.prompt.size(), 0)) {
    co_return error_response(invalid(*refusal, "prompt", "chat_payload_too_large"));
  }
  // A first pass without a model directory. It refuses a bad bias before admission is asked for;
  // the pass against the model's files follows once the directory is known.
  if (auto e = check_logit_bias(r.logit_bias, std::nullopt)) co_return error_response(*e);

  auto prompt_work = co_await run_for_body(req, [&r] { return read_prompt_work(r.prompt); });
  const std::uint32_t prompt_estimate = prompt_work.estimate;
  // The clamped value, not the client's own, is used for admission, for the worker and for the
  // usage turn, so all three work with the same limit.
  const std::uint32_t token_limit = clamp_chat_token_limit(r.max_tokens);
  auto admitted = co_await admit_counted(state, prompt_estimate, token_limit);
  if (auto* rejection = std::get_if<AdmissionRejection>(&admitted)) {
    co_return error_response(admission_rejection_error(*state.admission, *rejection));
  }

  auto& messages = prompt_work.messages;
  // Runs after the estimate and the preview were taken, so both describe the client's prompt
  // alone, while message_count below is read after this step.
  if (ui_language_is_zh(ui_language_headers(req))) inject_zh_system_prompt(messages);
  const auto model_dir = resolve_model_dir(state, call.resolved_id);
  if (!model_dir) co_return error_response(no_model_dir_error(r.model, call.resolved_id));
  if (r.logit_bias && !r.logit_bias->empty()) {
    // Against the model's files: blocking work (see the chat handler).
    auto check = [bias = r.logit_bias, dir = model_dir] { return check_logit_bias(bias, dir); };
    // The check owns copies of the bias and the directory, so it does not lean on this coroutine's
    // locals while it runs on another thread.
    auto refusal = co_await run_long(std::move(check));
    if (refusal) co_return error_response(*refusal);
  }
  const bool quantized = kv_cache_quantized(call.resolved_id, model_dir);

  BackendChatRequest b;
  b.options.temperature = r.temperature;
  b.options.top_p = r.top_p;
  b.options.stop = stop_sequences(r.stop);
  // With a quantized cache the bias and both penalties are left at the option defaults and the
  // request still runs; temperature, top_p and stop apply in either case.
  if (!quantized) {
    if (r.logit_bias && !r.logit_bias->empty()) b.options.logit_bias = *r.logit_bias;
    b.options.frequency_penalty = r.frequency_penalty;
    b.options.presence_penalty = r.presence_penalty;
  }
  const std::string& preview = prompt_work.preview;
  // Read before the move below, which leaves `messages` without its content.
  const std::uint64_t message_count = messages.size();
  b.messages = std::move(messages);
  b.model_path = model_dir;
  b.model_id = model_id_unless_default(call.resolved_id);
  b.max_tokens = token_limit;
  b.work = accepted.ticket();
  // The work done for the request keeps its admission until it has ended,
  // also when the client leaves before.
  b.held = std::make_shared<AdmissionPermit>(std::move(std::get<AdmissionPermit>(admitted)));

  auto backend = state.backends ? current_backend(*state.backends) : legacy_backend();
  // Declared outside the condition so that the permit lasts to the end of the handler and covers
  // the attempts, not just the line that acquires it.
  std::optional<SemaphorePermit> lock;
  auto lock_gate = inference_lock();
  if (quantized) lock = co_await lock_gate->acquire(1);
  auto turn = co_await UsageTurnGuard::begin(state, call.resolved_id, preview, message_count, prompt_estimate,
                                             token_limit);

  // The official kind posts the prompt itself to the text server's completions route.
  const auto official = state.backends && state.backends->kind() == InferenceBackendKind::Official
                            ? state.backends->official
                            : nullptr;
  Attempt attempt = [&]() -> asio::awaitable<Result<BackendChatReply, std::string>> {
    // Both `b` and the prompt are passed without being moved from, so the closure can be run again
    // with the same request.
    if (official) co_return co_await official->complete(b, r.prompt);
    co_return co_await backend->chat(b);
  };
  auto outcome = co_await run_attempts(attempt, deadline_after_secs(chat_timeout_secs()), "completion");
  if (!outcome.reply) {
    // Without a reply there is either a wall-clock timeout or an error text. The error is read
    // only in the second case and must be set there.
    const std::string text = outcome.wall_clock ? "inference wall-clock timeout" : *outcome.error;
    co_await turn.failure(text);
    tuner_on_inference_failure(model_dir, call.resolved_id, text);
    co_return error_response(outcome.wall_clock ? wall_clock_timeout_error(chat_timeout_secs())
                                                : map_inference_error(text));
  }
  auto& reply = *outcome.reply;
  // A reported prompt count of 0 is replaced by the estimate, and a completion count of 0 becomes
  // 1. With an estimate of 12 and a reply of 0 and 0, the usage is 12 and 1.
  const std::uint32_t prompt_tokens = reply.prompt_tokens == 0 ? prompt_estimate : reply.prompt_tokens;
  const std::uint32_t completion_tokens = std::max<std::uint32_t>(reply.completion_tokens, 1);
  // The answer (with echo, the prompt again) is built before anything is
  // recorded, without waiting for a place on the body pool or a thread of the
  // long pool: what the worker gave is answered, and recorded as served.
  auto answer = co_await run_for_answer(req, [&r, &reply, prompt_tokens, completion_tokens] {
    // Echo changes only what the client reads; the usage turn below records the reply without the
    // prompt.
    const std::string text = r.echo ? r.prompt + reply.text : reply.text;
    return dump_compact(completion_response_json(r.model, text, reply.finish_reason.value_or("stop"), prompt_tokens,
                                                 completion_tokens));
  });
  co_await turn.success(reply.text);
  tuner_on_inference_success(model_dir, call.resolved_id);
  co_await charge_key_usage(state, call.principal.key_id, prompt_tokens, completion_tokens);
  co_return typed_body_response(std::string(kContentTypeJson), std::move(answer));
}

}  // namespace norvix
