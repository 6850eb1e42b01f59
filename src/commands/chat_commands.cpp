/*
 * Carries both desktop chat commands through one shared function, run_chat, from the bridge's
 * arguments to the router's reply. A command handler reads the arguments, takes a ticket for
 * program work and hands the request on; run_chat picks a trace id, lets admit refuse the request,
 * works out the model path and token budget, then calls the router. A constant ChatRoad supplies
 * the log texts and the small differences between the two commands, while a null or set channel
 * chooses between whole reply and stream. The usage turn is opened only after admission, and
 * either router outcome closes it before the tuner is told.
 */
#include "commands/chat_commands.h"

#include <chrono>
#include <exception>
#include <utility>

#include "analytics/usage_analytics.h"
#include "base/deadline.h"
#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "base/tokens.h"
#include "base/uuid.h"
#include "commands/adapter_support.h"
#include "commands/chat_request.h"
#include "commands/usage_turn.h"
#include "engine/inference_tuner.h"
#include "engine/model_load.h"
#include "engine/model_lookup.h"
#include "inference/chat_router.h"
#include "inference/chat_stream_event.h"
#include "inference/ipc_settings.h"
#include "inference/worker_exchanges.h"
#include "server/inference_route.h"
#include "server/program_stop.h"

namespace norvix::commands {

namespace {

constexpr std::string_view kTarget = "tarvel::commands::common";

// The event names and attachment-summary texts of one command.
struct ChatRoad {
  // Besides choosing texts, this adds fields to the accepted and rejected events and lets the
  // caller's trace id and UI language count. The members after it are all string views filled by
  // position, so the compiler can't notice two swapped entries: keep both tables in this order.
  bool stream;
  std::string_view rejected, rejected_mismatch, accepted, prepared, completed, failed;
  std::string_view limits_phase, limits_message;
  std::string_view multimodal_phase, multimodal_message;
  std::string_view detail_phase, detail_message;
};

// The empty second name is never logged: admit emits rejected_mismatch only when stream is true,
// so a blocking media refusal leaves just the attachment summary.
constexpr ChatRoad kBlocking = {
    false,
    "chat.request.rejected",
    "",
    "chat.request.accepted",
    "chat.inference.prepared",
    "chat.inference.completed",
    "chat.inference.failed",
    "chat.request.attachments.rejected_limits",
    "会话附件摘要（请求被拒：体积/条数校验；末条 user；无 base64 正文）",
    "chat.request.attachments.rejected_multimodal",
    "会话附件摘要（请求被拒：当前模型不支持图/音/视频；末条 user；无 base64 正文）",
    "chat.request.attachments.detail",
    "会话附件摘要（非流式请求已接受；末条 user；无 base64 正文）",
};

constexpr ChatRoad kStreamed = {
    true,
    "chat.stream.request.rejected",
    "chat.stream.request.rejected_multimodal_model_mismatch",
    "chat.stream.request.accepted",
    "chat.stream.inference.prepared",
    "chat.stream.inference.completed",
    "chat.stream.inference.failed",
    "chat.stream.attachments.rejected_limits",
    "会话附件摘要（流式请求被拒：体积/条数；末条 user；无 base64 正文）",
    "chat.stream.attachments.rejected_multimodal",
    "会话附件摘要（流式请求被拒：模型不支持多模态；末条 user；无 base64 正文）",
    "chat.stream.attachments.detail",
    "会话附件摘要（流式请求已接受；末条 user；无 base64 正文）",
};

// Takes the fields by value because it puts the origin in front of them; callers that are done
// with their list move it in.
void event(log::Level level, std::string_view name, log::Fields fields) {
  fields.insert(fields.begin(), log::Field{"log.origin", "user"});
  log::emit(level, kTarget, name, fields);
}

// Leaves the key out altogether when the value is absent, so a log reader can tell "not given"
// from an empty or zero value.
template <class T>
void put_present(log::Fields& fields, std::string_view key, const std::optional<T>& value) {
  if (value) fields.push_back({std::string(key), *value});
}

// Where the model's files are: the bound path of its engine, else
// VESMAR_MODEL_PATH, else none (the router decides).
struct ModelPath {
  std::optional<std::string> path;
  std::string_view source;
};

// An engine without a bound path falls through to the environment, as does an unknown id. The id
// is compared and looked up as given, without trimming or case folding.
ModelPath find_model_path(const ModelCommandContext& models, const std::optional<std::string>& model_id) {
  if (model_id && !model_id->empty() && *model_id != "default" && models.engines) {
    if (auto engine = models.engines->get_engine(*model_id)) {
      if (auto path = engine->bound_model_path()) return {std::move(path), "engine"};
    }
  }
  auto env = read_env("VESMAR_MODEL_PATH");
  // A variable set to an empty text counts as unset, so callers never see an empty path from here.
  // The source then still reads "env_or_none"; the path_bound field of the prepared event tells
  // the two cases apart.
  if (env && env->empty()) env.reset();
  return {std::move(env), "env_or_none"};
}

// Uses the caller's id, trimmed, for a streamed call: " abc " becomes "abc". A blocking call gets
// a fresh UUID even if the request carries an id.
std::string trace_id_for(const ChatRoad& road, const std::optional<std::string>& given) {
  if (road.stream && given) {
    const std::string_view trimmed = trim(*given);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return random_uuid_v4();
}

// Steps 1 to 4: the checks before anything runs. A refusal opens no turn and
// runs no router.
Status<AppError> admit(const ChatRoad& road, const ModelCommandContext& models, const ChatRequest& request,
                       const std::string& trace_id, const std::string& model) {
  const auto& messages = request.messages;
  // Measured here for the log fields only; the limit check below measures the same messages
  // itself.
  const ChatPayloadSize size = estimate_chat_payload(messages);
  const std::size_t files = last_user_file_count(messages);
  if (auto checked = estimate_and_check_chat_limits(messages); !checked) {
    log_chat_attachment_summary(true, road.limits_phase, trace_id, messages, road.limits_message);
    log::Fields fields{{"trace_id", trace_id},
                       {"weighted_bytes", size.weighted_bytes},
                       {"attachment_bytes", size.attachment_bytes}};
    if (road.stream) fields.push_back({"last_user_files", files});
    fields.push_back({"error", checked.error().message()});
    event(log::Level::Warn, road.rejected, std::move(fields));
    return checked;
  }
  // Media is refused only on a definite TextOnly answer; another capability result lets the
  // request through. The check is skipped for "default", and also when no sources callable is set,
  // which must be tested before it is called. Only the last user message counts, so an image
  // earlier in the conversation doesn't block a text-only model.
  if (model != "default" && last_user_message_has_media(messages) && models.sources &&
      resolve_model_capability(models.sources(), model, find_model_path(models, request.model_id).path) ==
          ModelCapability::TextOnly) {
    log_chat_attachment_summary(true, road.multimodal_phase, trace_id, messages, road.multimodal_message);
    if (road.stream) {
      event(log::Level::Warn, road.rejected_mismatch,
            {{"trace_id", trace_id}, {"model", model}, {"last_user_files", files}});
    }
    return Err(AppError::invalid_argument("model_capability_mismatch: model '" + model +
                                          "' does not support image/audio/video input"));
  }
  log_chat_attachment_summary(false, road.detail_phase, trace_id, messages, road.detail_message);
  log::Fields fields{{"trace_id", trace_id},
                     {"model", model},
                     {"message_count", messages.size()},
                     {"weighted_bytes", size.weighted_bytes},
                     {"attachment_bytes", size.attachment_bytes}};
  if (road.stream) fields.push_back({"last_user_files", files});
  put_present(fields, "thinking_mode", request.thinking_mode);
  put_present(fields, "max_tokens_override", request.max_tokens_override);
  if (road.stream) put_present(fields, "ui_lang", request.ui_lang);
  event(log::Level::Info, road.accepted, std::move(fields));
  return {};
}

// Forwards each router event to the page's channel as it comes. The page
// may be gone: a failed send neither stops the stream nor reaches the router.
ChatEventSink channel_sink(const ChannelSender& channel) {
  // The sink holds the channel by reference and so must not outlive it; run_chat passes it
  // straight into the router call, while the caller's channel is still alive. Building the JSON is
  // inside the try as well, so an event that can't be serialized is dropped like one that can't be
  // sent.
  return [&channel](const ChatStreamEvent& e) {
    try {
      channel(chat_stream_event_json(e));
    } catch (const std::exception& error) {
      NVX_LOG_DEBUG(kTarget, "chat stream event not delivered", {{"error", error.what()}});
    }
    return true;
  };
}

// The road and the channel must agree: kBlocking comes with a null channel, kStreamed with a real
// one. The road decides logging and which optional fields are read, the channel decides which
// router function runs and whether a deadline is set.
Result<std::string> run_chat(const ChatRoad& road, UsageAnalyticsState& analytics, const ModelCommandContext& models,
                             ChatRequest request, const ChannelSender* channel) {
  const std::string trace_id = trace_id_for(road, request.trace_id);
  // This is the label for logs, the usage turn and the capability check, kept as the caller wrote
  // it. The router and the tuner get the normalized key instead: for " Default " the label stays "
  // Default " while the key is absent.
  const std::string model = request.model_id.value_or("default");
  if (auto admitted = admit(road, models, request, trace_id, model); !admitted) return Err(admitted.error());

  // Steps 5 to 8: estimates, the model's files, the budget, the usage turn.
  const std::uint32_t prompt_estimate = estimate_prompt_tokens(clone_role_content_pairs(request.messages));
  const std::string preview = user_preview(request.messages);
  const ModelPath found = find_model_path(models, request.model_id);
  const std::uint32_t max_tokens =
      resolve_max_tokens(request.model_id, request.max_tokens_override, request.thinking_mode);
  event(log::Level::Info, road.prepared,
        {{"trace_id", trace_id},
         {"model", model},
         {"path_source", found.source},
         {"path_bound", found.path.has_value()},
         {"max_tokens", max_tokens}});
  UsageTurn turn(analytics, model, request.messages.size(), prompt_estimate, max_tokens, preview);

  // Steps 9 to 11: the router, then the turn, the tuner and the outcome event.
  IpcChatInput input;
  input.model_id = normalize_model_key(request.model_id);
  // Kept apart from the input for the tuner, which gets an empty text when there is no key. The
  // path is likewise copied into the input, not moved, because the tuner needs it after the call.
  const std::optional<std::string> model_key = input.model_id;
  input.messages = std::move(request.messages);
  input.model_path = found.path;
  input.max_tokens = max_tokens;
  input.options = std::move(request.options);
  input.work = request.work;
  // A blank language is left unset instead of being passed on as spaces.
  if (road.stream && request.ui_lang && !trim(*request.ui_lang).empty()) {
    input.ui_lang = std::string(trim(*request.ui_lang));
  }
  // One instant serves both the deadline and the elapsed time, so the two measure the same span.
  // The steady clock keeps them right if the system time is changed meanwhile.
  const auto started = std::chrono::steady_clock::now();
  // The wall clock bounds the whole answer: a worker that shows progress is
  // never cut by the read time-out. A stream has its own hard time-out.
  if (channel == nullptr) input.deadline = deadline_after_secs(chat_timeout_secs(), started);
  auto reply = channel != nullptr ? generate_chat_stream(input, channel_sink(*channel)) : generate_chat(input);
  // Read before the turn and the tuner do their work, so the logged time covers the router call
  // and not the bookkeeping.
  const std::uint64_t elapsed = elapsed_ms(started);
  if (!reply) {
    // The turn, the tuner and the event all read the error text, so it is moved out only in the
    // return below.
    turn.failure(reply.error());
    tuner_on_inference_failure(found.path, model_key.value_or(std::string()), reply.error());
    event(log::Level::Warn, road.failed,
          {{"trace_id", trace_id},
           {"model", model},
           {"turn_id", turn.id()},
           {"elapsed_ms", elapsed},
           {"error", reply.error()}});
    return Err(AppError::inference(std::move(reply).error()));
  }
  turn.success(*reply);
  tuner_on_inference_success(found.path, model_key.value_or(std::string()));
  // The output is counted in code points, not bytes: the two characters "会话" count as 2 although
  // they take 6 bytes in UTF-8. The reply must still be whole here, hence the move comes last.
  event(log::Level::Info, road.completed,
        {{"trace_id", trace_id},
         {"model", model},
         {"turn_id", turn.id()},
         {"elapsed_ms", elapsed},
         {"output_chars", count_code_points(*reply)}});
  return std::move(reply).value();
}

}  // namespace

Result<std::string> chat_completion(UsageAnalyticsState& analytics, const ModelCommandContext& models,
                                    ChatRequest request) {
  return run_chat(kBlocking, analytics, models, std::move(request), nullptr);
}

// The full text that run_chat returns is dropped, since the page has been sent the events; only
// success or the error goes back.
Status<AppError> chat_completion_stream(UsageAnalyticsState& analytics, const ModelCommandContext& models,
                                        ChatRequest request, const ChannelSender& channel) {
  auto done = run_chat(kStreamed, analytics, models, std::move(request), &channel);
  if (!done) return Err(std::move(done).error());
  return {};
}

namespace {

// The `messages` argument read, or the bridge's invalid-argument answer.
Result<ChatRequest, std::string> chat_request_of(const CommandContext& ctx) {
  auto messages = read_chat_messages(ctx.args.record("messages"));
  if (!messages) return Err(invalid_args_text(ctx.spec.name, "messages", messages.error()));
  ChatRequest request;
  request.messages = std::move(messages).value();
  request.model_id = ctx.args.opt_text("modelId");
  request.thinking_mode = ctx.args.opt_text("thinkingMode");
  request.max_tokens_override = ctx.args.opt_u32("maxTokensOverride");
  return request;
}

// Malformed messages are answered before a ticket is asked for, with the reader's text as it
// stands; later errors go through the command's spec.
Reply chat_completion_command(const CommandContext& ctx) {
  auto request = chat_request_of(ctx);
  if (!request) return {false, std::move(request).error()};
  // A chat asked for after the program's stop began starts nothing; one
  // asked for before it runs on through the stop's grace.
  const auto accepted = accept_program_work();
  if (!accepted) return fail(ctx.spec, AppError::inference(kExchangesStopped));
  request->work = accepted.ticket();
  return reply_with(ctx.spec, chat_completion(registered(ctx.states.usage, ctx.spec, "analytics"),
                                              registered(ctx.states.models, ctx.spec, "engineManager"),
                                              std::move(request).value()));
}

Reply chat_completion_stream_command(const CommandContext& ctx) {
  auto request = chat_request_of(ctx);
  if (!request) return {false, std::move(request).error()};
  request->ui_lang = ctx.args.opt_text("uiLang");
  request->trace_id = ctx.args.opt_text("traceId");
  const auto accepted = accept_program_work();
  if (!accepted) return fail(ctx.spec, AppError::inference(kExchangesStopped));
  request->work = accepted.ticket();
  // The call must carry a channel, since it is dereferenced here; it is passed by reference and
  // used until the stream has ended.
  return reply_with(ctx.spec, chat_completion_stream(registered(ctx.states.usage, ctx.spec, "analytics"),
                                                     registered(ctx.states.models, ctx.spec, "engineManager"),
                                                     std::move(request).value(), *ctx.args.channel));
}

// The handlers have internal linkage, so this table is how the bridge reaches them; a new chat
// command needs an entry here.
constexpr CommandBinding kBindings[] = {
    {"chat_completion", &chat_completion_command},
    {"chat_completion_stream", &chat_completion_stream_command},
};

}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole run of the
// program.
std::span<const CommandBinding> chat_commands() { return kBindings; }

}  // namespace norvix::commands
