/*
 * Runs a list of one-shot prompts and answers them as one JSON document with the run's statistics.
 * The command adapter reads the requests, batch_completions chooses a road, and the items of that
 * road go through stats_of into the shared statistics state and the reply. The merged road is
 * tried first; nullopt from it means the list still has to go down the per-request road, while a
 * returned vector, even one holding nothing but failures, settles the run. On both roads item i
 * answers request i, and one work ticket, taken at the start, covers the whole run.
 */
#include "commands/batch_commands.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "analytics/usage_analytics.h"
#include "base/deadline.h"
#include "base/json_numbers.h"
#include "base/log.h"
#include "base/text.h"
#include "base/tokens.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "commands/adapter_support.h"
#include "commands/arguments.h"
#include "commands/chat_commands.h"
#include "commands/chat_request.h"
#include "commands/usage_turn.h"
#include "engine/model_load.h"
#include "inference/chat_stream_event.h"
#include "inference/ipc_settings.h"
#include "inference/resident_generation.h"
#include "inference/resident_worker.h"
#include "inference/sampling_range.h"
#include "inference/subprocess_worker.h"
#include "inference/worker_exchanges.h"
#include "server/program_stop.h"

namespace norvix::commands {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "tarvel::commands::common";
// Error text of an item whose request names no model. It can only come from run_one, because
// common_model already turns such a list away from the merged road.
constexpr std::string_view kNoModel =
    "未指定模型：请在侧栏选中模型后再运行批处理，或为每条请求填写 model_id";
// Counts the calling thread too: at 4, per_request_road starts three extra threads.
constexpr std::uint32_t kMaxParallel = 4;

// Outcome of one prompt. succeeded and failed keep the rule that `error` is set exactly when
// `success` is false; a default item breaks it and lives only until a runner of per_request_road
// overwrites it.
struct BatchItem {
  std::string request_id;
  std::string text;
  bool success = false;
  std::optional<std::string> error;
  std::uint32_t tokens_generated = 0;
  std::uint64_t duration_ms = 0;
};

// The token count is an estimate made from the answer text. It is taken first, because the move in
// the return statement empties `text`.
BatchItem succeeded(const BatchRequest& request, std::string text, std::uint64_t duration_ms) {
  const std::uint32_t tokens = estimate_tokens(text);
  return {request.id, std::move(text), true, std::nullopt, tokens, duration_ms};
}

// A failed item carries no text and no tokens, so it adds to the latency sum in stats_of but not
// to the throughput.
BatchItem failed(const BatchRequest& request, std::string error, std::uint64_t duration_ms) {
  return {request.id, "", false, std::move(error), 0, duration_ms};
}

std::vector<IpcChatMessage> prompt_messages(const BatchRequest& request) {
  return {IpcChatMessage{"user", request.prompt, std::nullopt}};
}

// The kind is checked before get, which would throw on a string and silently cut 3.7 down to 3.
std::optional<std::string> read_u32(const Json& value, std::optional<std::uint32_t>& out) {
  if (auto why = kind_mismatch(ArgKind::U32, value)) return why;
  out = value.get<std::uint32_t>();
  return std::nullopt;
}

std::optional<std::string> read_request(const Json& value, BatchRequest& request) {
  static constexpr std::array<std::string_view, 5> kFields = {"id", "prompt", "model_id", "max_tokens", "temperature"};
  return read_record(value, "BatchRequest", kFields, 2, [&](std::string_view key, const Json& v) {
    if (key == "id") return read_text_field(v, request.id);
    if (key == "prompt") return read_text_field(v, request.prompt);
    if (key == "max_tokens") return read_u32(v, request.max_tokens);
    if (key == "temperature") {
      if (auto why = kind_mismatch(ArgKind::F32, v)) return why;
      request.temperature = json_f32(v);
      // The range is judged on the number as sent, not on the stored float, so rounding to 32 bits
      // cannot bring a value from just outside a limit back onto it.
      return sampling_range_error("temperature", v.get<double>());
    }
    // The four tests above leave `model_id` as the one remaining key of kFields; a field added
    // there needs its own test before this point.
    std::string model;
    if (auto why = read_text_field(v, model)) return why;
    // " m1 " is stored as "m1", while "   " leaves model_id unset and so counts as no model.
    if (const std::string_view trimmed = trim(model); !trimmed.empty()) request.model_id = std::string(trimmed);
    // Spelled out in full because the return statements of a lambda must deduce one type, and a
    // bare std::nullopt would be another.
    return std::optional<std::string>();
  });
}

// The model every request names, when the merged road may be tried for it.
std::optional<std::string> common_model(const std::vector<BatchRequest>& requests) {
  // Needs a non-empty list; batch_completions answers the empty one before any road is tried.
  const auto& first = requests.front().model_id;
  if (!first || *first == "default") return std::nullopt;
  for (const BatchRequest& request : requests) {
    // Compares whole optionals, so a request without a model also breaks the match: "a", "a", none
    // goes to the per-request road.
    if (request.model_id != first) return std::nullopt;
  }
  return first;
}

// The loaded model's directory with the resident worker ready for it, by `deadline`.
std::optional<std::string> merged_model_dir(const ModelCommandContext& models, const std::string& model,
                                            Clock::time_point deadline,
                                            const std::shared_ptr<std::atomic<bool>>& cancelled) {
  // The cheap refusals come before the wait for the worker, and `engines` is tested here because
  // the next line dereferences it.
  if (!resident_worker_enabled() || !resident_worker_script_exists() || !models.engines) return std::nullopt;
  auto engine = models.engines->get_engine(model);
  if (!engine) return std::nullopt;
  auto dir = engine->bound_model_path();
  if (!dir) return std::nullopt;
  if (auto ready = ensure_resident_worker(*dir, SlotWait{deadline, cancelled}); !ready) {
    NVX_LOG_INFO(kTarget, "batch_completions: resident worker not ready, per-request path",
                 {{"error", ready.error()}});
    return std::nullopt;
  }
  return dir;
}

// Every prompt in one batch exchange with the resident worker. Nothing when
// the road is not taken: a prompt over the limits sends the run to the
// per-request road before any usage turn is opened.
std::optional<std::vector<BatchItem>> merged_road(UsageAnalyticsState& analytics, const ModelCommandContext& models,
                                                  const std::vector<BatchRequest>& requests, Clock::time_point start,
                                                  const WorkTicket& work) {
  const auto model = common_model(requests);
  if (!model) return std::nullopt;
  // The wall clock bounds the whole exchange, the wait for the worker included,
  // as it bounds each chat of the per-request road.
  const auto deadline = deadline_after_secs(chat_timeout_secs(), start);
  // The run is one exchange of the owner: the program's stop ends its waits
  // and its batch, and nothing of it starts after the stop.
  const auto lease = enter_worker_exchange(work);
  if (!lease) return std::nullopt;
  // merged_model_dir gives the same nullopt for a missing engine and for a wait that ran out, so
  // only the clock tells them apart. Past the deadline the prompts fail here; before it the other
  // road is still open.
  const auto dir = merged_model_dir(models, *model, deadline, lease.cancelled());
  if (!dir && Clock::now() >= deadline) {
    // The wall clock ran out while the worker was busy: no other road runs past it.
    std::vector<BatchItem> items;
    for (const BatchRequest& request : requests)
      items.push_back(failed(request, kCallerDeadlinePassed, elapsed_ms(start)));
    return items;
  }
  if (!dir) return std::nullopt;
  // Every prompt is checked before the first turn is opened, so leaving here leaves no turn
  // without an outcome. The per-request road then fails only the prompts over the limits and runs
  // the others.
  for (const BatchRequest& request : requests) {
    if (!estimate_and_check_chat_limits(prompt_messages(request))) return std::nullopt;
  }

  ResidentBatchRequest batch;
  batch.model_path = dir;
  // The worker gets the normalized key, while the usage turns below are opened under the name the
  // requests gave.
  batch.model_id = normalize_model_key(model);
  batch.deadline = deadline;
  batch.cancelled = lease.cancelled();
  batch.work = work;
  // turns[i] belongs to requests[i]. Reserving up front keeps open turns from being moved as the
  // vector grows.
  std::vector<UsageTurn> turns;
  turns.reserve(requests.size());
  for (const BatchRequest& request : requests) {
    auto messages = prompt_messages(request);
    // Has to precede the push below, which moves `messages` away.
    const std::uint32_t estimate = estimate_prompt_tokens(clone_role_content_pairs(messages));
    const std::uint32_t max_tokens = resolve_max_tokens(model, request.max_tokens, std::nullopt);
    turns.emplace_back(analytics, *model, 1, estimate, max_tokens, std::string(utf8_prefix(request.prompt, 120)));
    batch.items.push_back({request.id, std::move(messages), max_tokens, request.temperature, std::nullopt});
  }

  auto reply = resident_batch_generate(batch);
  const std::uint64_t wall = elapsed_ms(start);
  std::vector<BatchItem> items;
  items.reserve(requests.size());
  // A failed exchange is final and is not retried on the other road. Each turn is closed as a
  // failure, and each item carries the same error and the full wall time: three prompts failing
  // after 900 ms give three items of 900 ms.
  if (!reply) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      turns[i].failure(reply.error());
      items.push_back(failed(requests[i], reply.error(), wall));
    }
    return items;
  }
  if (reply->batch_stats) {
    log::info("mlx_resident", "batch_completions mlx batch_stats", {{"batch_stats", *reply->batch_stats}});
  }
  // The prompts ran together, so each is given an equal share of the wall time, at least 1 ms:
  // 1000 ms over 3 prompts gives 333, and 2 ms over 5 gives 0, raised to 1.
  const std::uint64_t each = std::max<std::uint64_t>(1, wall / requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::string& text = reply->results[i].text;
    // The turn reads the text before the next line moves it into the item.
    turns[i].success(text);
    items.push_back(succeeded(requests[i], std::move(text), each));
  }
  log::info(kTarget, "batch_completions: resident mlx batch_generate merged path, n=" +
                         std::to_string(requests.size()) + ", wall_ms=" + std::to_string(wall));
  return items;
}

BatchItem run_one(UsageAnalyticsState& analytics, const ModelCommandContext& models, const BatchRequest& request,
                  const WorkTicket& work) {
  const auto started = Clock::now();
  // There is no fallback to another model here: a request without one fails before its limits are
  // checked or a chat is started.
  if (!request.model_id) return failed(request, std::string(kNoModel), elapsed_ms(started));
  auto messages = prompt_messages(request);
  if (auto checked = estimate_and_check_chat_limits(messages); !checked) {
    return failed(request, checked.error().to_string(), elapsed_ms(started));
  }
  ChatRequest chat;
  chat.messages = std::move(messages);
  chat.model_id = request.model_id;
  chat.max_tokens_override = request.max_tokens;
  chat.options.temperature = request.temperature;
  chat.work = work;
  auto reply = chat_completion(analytics, models, std::move(chat));
  if (!reply) return failed(request, reply.error().to_string(), elapsed_ms(started));
  return succeeded(request, std::move(reply).value(), elapsed_ms(started));
}

// At most `cap` prompts at once; each runner takes the next prompt in request
// order, so the time a prompt waits for a runner is not counted as its own.
std::vector<BatchItem> per_request_road(UsageAnalyticsState& analytics, const ModelCommandContext& models,
                                        const std::vector<BatchRequest>& requests, std::uint32_t cap,
                                        const WorkTicket& work) {
  // Sized in advance so that each runner writes its own element without a lock, and the items keep
  // request order whichever prompt finishes first.
  std::vector<BatchItem> items(requests.size());
  std::atomic<std::size_t> next{0};
  auto runner = [&] {
    // fetch_add hands each index to exactly one runner, and a runner stops at its first index past
    // the end. Three prompts with two runners leave `next` at 5.
    for (std::size_t i = next.fetch_add(1); i < requests.size(); i = next.fetch_add(1)) {
      // An exception leaving a thread's function would end the process, so a throwing prompt
      // becomes a failed item of 0 ms and its runner goes on.
      try {
        items[i] = run_one(analytics, models, requests[i], work);
      } catch (const std::exception& e) {
        items[i] = failed(requests[i], AppError::internal(e.what()).to_string(), 0);
      }
    }
  };
  // Both the cap and the list size are at least 1, so `runners - 1` below cannot wrap around. A
  // cap of 4 with two prompts gives two runners, one of them this thread.
  const std::size_t runners = std::min<std::size_t>(cap, requests.size());
  std::vector<std::jthread> threads;
  threads.reserve(runners - 1);
  for (std::size_t i = 1; i < runners; ++i) threads.emplace_back(runner);
  runner();
  return items;
}

// Latency averages the items' own times, failures included, while throughput divides all tokens by
// the time of the whole run. Items of 100 ms and 300 ms average 200 ms; 300 tokens in a 1500 ms
// run make 200 per second. A zero divisor leaves the figure at 0.
BatchStats stats_of(const std::vector<BatchItem>& items, std::uint64_t total_duration_ms) {
  BatchStats stats;
  stats.total_requests = items.size();
  std::uint64_t latency = 0, tokens = 0;
  for (const BatchItem& item : items) {
    if (item.success) ++stats.successful_requests;
    latency += item.duration_ms;
    tokens += item.tokens_generated;
  }
  stats.failed_requests = stats.total_requests - stats.successful_requests;
  stats.total_duration_ms = total_duration_ms;
  if (stats.total_requests > 0) stats.avg_latency_ms = static_cast<double>(latency) / stats.total_requests;
  if (total_duration_ms > 0) stats.throughput_tokens_per_sec = tokens / (total_duration_ms / 1000.0);
  return stats;
}

Json item_json(const BatchItem& item) {
  Json o = {{"request_id", item.request_id},
            {"text", item.text},
            {"success", item.success},
            {"tokens_generated", item.tokens_generated},
            {"duration_ms", item.duration_ms}};
  if (item.error) o["error"] = *item.error;
  return o;
}

Json response_json(const std::vector<BatchItem>& items, const BatchStats& stats) {
  // Started as an array so that a run without items sends [] and not null.
  Json responses = Json::array();
  for (const BatchItem& item : items) responses.push_back(item_json(item));
  return {{"responses", std::move(responses)}, {"stats", Json(batch_stats_json(stats))}};
}

}  // namespace

Result<std::vector<BatchRequest>, std::string> read_batch_requests(const Json& list) {
  return read_record_list<BatchRequest>(list, read_request);
}

std::uint32_t batch_max_parallel() {
  // The lower bound of 1 is what per_request_road relies on when it subtracts its own thread.
  return std::clamp<std::uint32_t>(env_u32_exact("VESMAR_BATCH_MAX_PARALLEL").value_or(1), 1, kMaxParallel);
}

nlohmann::ordered_json batch_stats_json(const BatchStats& stats) {
  return {{"total_requests", stats.total_requests},
          {"successful_requests", stats.successful_requests},
          {"failed_requests", stats.failed_requests},
          {"total_duration_ms", stats.total_duration_ms},
          {"avg_latency_ms", stats.avg_latency_ms},
          {"throughput_tokens_per_sec", stats.throughput_tokens_per_sec}};
}

Json batch_completions(UsageAnalyticsState& analytics, const ModelCommandContext& models, BatchStatsState& state,
                       const std::vector<BatchRequest>& requests) {
  // Returns before the state is touched, so an empty call keeps the statistics of the previous
  // run. The roads below count on at least one request.
  if (requests.empty()) return response_json({}, BatchStats{});
  const std::uint32_t cap = batch_max_parallel();
  log::info(kTarget, "batch_completions: " + std::to_string(requests.size()) + " requests (parallel cap " +
                         std::to_string(cap) + ")");
  const auto start = Clock::now();
  // A run begun before the program's stop is work the stop's grace waits for:
  // its prompts start their exchanges as usual until the grace ends. A run
  // asked for after the stop began starts nothing.
  const auto accepted = accept_program_work();
  // Each step below runs only while this is still empty: first the refusal after a stop, then the
  // merged road, then the per-request road, which always fills it.
  std::optional<std::vector<BatchItem>> items;
  if (!accepted) {
    items.emplace();
    for (const BatchRequest& request : requests)
      items->push_back(failed(request, AppError::inference(kExchangesStopped).to_string(), 0));
  }
  if (!items) items = merged_road(analytics, models, requests, start, accepted.ticket());
  if (!items) items = per_request_road(analytics, models, requests, cap, accepted.ticket());
  const BatchStats stats = stats_of(*items, elapsed_ms(start));
  state.replace(stats);
  return response_json(*items, stats);
}

namespace {

Reply batch_completions_command(const CommandContext& ctx) {
  auto requests = read_batch_requests(ctx.args.record("requests"));
  // A malformed element is answered with the same text form as an argument that cannot be taken,
  // and no prompt has run by then.
  if (!requests) return {false, invalid_args_text(ctx.spec.name, "requests", requests.error())};
  return succeed(batch_completions(registered(ctx.states.usage, ctx.spec, "analytics"),
                                   registered(ctx.states.models, ctx.spec, "engineManager"),
                                   registered(ctx.states.batch_stats, ctx.spec, "batchStats"), *requests));
}

Reply get_batch_stats_command(const CommandContext& ctx) {
  NVX_LOG_DEBUG(kTarget, "get_batch_stats");
  return succeed(batch_stats_json(registered(ctx.states.batch_stats, ctx.spec, "state").last()));
}

// The names must be spelled as in the command table, where both rows stand under the Batch area.
constexpr CommandBinding kBindings[] = {
    {"batch_completions", &batch_completions_command},
    {"get_batch_stats", &get_batch_stats_command},
};

}  // namespace

std::span<const CommandBinding> batch_commands() { return kBindings; }

}  // namespace norvix::commands
