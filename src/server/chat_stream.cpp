/*
 * Runs one streamed chat reply from admission to its last event. start_chat_stream gathers the
 * lock, the admission permit and the usage turn into a shared StreamRun, then returns a response
 * whose stream callback keeps that run alive. The callback drives produce_events, which pulls
 * deltas from the backend, writes them as events, fills silences with pings and stops at the
 * deadline. The backend reports token counts and the finish reason through a mutex-guarded cell in
 * the request, read here once the deltas have ended. Failures are turned into a final error event
 * by map_inference_error.
 */
#include "server/chat_stream.h"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "base/deadline.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/text.h"
#include "base/tokens.h"
#include "engine/inference_tuner.h"
#include "server/chat_rules.h"
#include "server/inference_route.h"

namespace norvix {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
// The length of silence after which a ping is sent.
constexpr auto kKeepAlive = std::chrono::seconds(15);

// Wording for the tuner's failure record; the client's answer is built separately by
// admission_rejection_error. The return after the switch covers a value outside the enumerators.
std::string_view rejection_text(AdmissionRejection r) {
  switch (r) {
    case AdmissionRejection::QueueFull: return "inference queue full";
    case AdmissionRejection::QueueWaitTimeout: return "inference queue wait timeout";
    case AdmissionRejection::MemoryBudgetExceeded: return "request memory budget exceeded";
  }
  return "inference queue full";
}

// What the event stream owns once the request is admitted.
struct StreamRun {
  ApiServerState state;
  ChatStreamStart start;
  std::string id;
  // Kept beside the deadline so that the time-out message can name the limit.
  std::uint64_t timeout_secs = 0;
  Clock::time_point deadline;
  // Members are destroyed in reverse order, so the turn goes first, then the permit, and the lock
  // last. The lock stays empty unless the request uses quantized_kv.
  std::optional<SemaphorePermit> lock;
  std::optional<AdmissionPermit> permit;
  UsageTurnGuard turn;
};

// Records the failure with the usage turn and then the tuner. It writes nothing to the client, so
// callers follow it with end_with_error.
asio::awaitable<void> fail_stream(StreamRun& run, const std::string& text) {
  co_await run.turn.failure(text);
  tuner_on_inference_failure(run.start.model_dir, run.start.resolved_id, text);
}

// Ends a failed stream: the error event, then the body's proper end, never
// "[DONE]", so a client reads the reason instead of a broken connection.
asio::awaitable<bool> end_with_error(ResponseStream& out, const ErrorDetail& error) {
  // A named local keeps the event's bytes in the coroutine frame until the write has finished.
  const std::string event = error_event(error);
  co_return co_await out.write(event);
}

// An ordered_json keeps insertion order, so the order of these assignments is the order of the
// members sent. The default time is taken anew on each call.
nlohmann::ordered_json chunk_json(const std::string& id, const std::string& model, nlohmann::ordered_json choices,
                                  std::uint64_t created = static_cast<std::uint64_t>(now_secs())) {
  nlohmann::ordered_json chunk;
  chunk["id"] = id;
  chunk["object"] = "chat.completion.chunk";
  chunk["created"] = created;
  chunk["model"] = model;
  chunk["choices"] = std::move(choices);
  return chunk;
}

// Falls back to "stop" when there is no cell or the backend left no reason. The lock is needed
// because the backend fills the same cell.
std::string stream_finish_reason(const StreamRun& run) {
  if (auto cell = run.start.request.stream_usage) {
    std::lock_guard lock(cell->mu);
    if (cell->finish_reason) return *cell->finish_reason;
  }
  return "stop";
}

// The (prompt, completion) tokens the key is charged after a stream.
std::pair<std::uint32_t, std::uint32_t> stream_usage_for_key(const StreamRun& run, const std::string& text) {
  // Starts from estimates and replaces both only when the backend reported something other than 0
  // and 0. A report of (12, 0) charges 12 and 1, while (0, 0) keeps the estimates.
  std::uint32_t prompt = run.start.prompt_estimate;
  std::uint32_t completion = stream_completion_estimate(text);
  if (auto cell = run.start.request.stream_usage) {
    // A worker that reports nothing is not worth a line; an upstream server is.
    const bool official = run.state.backends && run.state.backends->kind() == InferenceBackendKind::Official;
    std::lock_guard lock(cell->mu);
    if (!cell->usage) {
      if (official) log::debug("tarvel::openai", "official stream: usage not reported; token quota uses rough estimate");
    } else if (cell->usage->first == 0 && cell->usage->second == 0) {
      if (official) log::debug("tarvel::openai", "official stream: no usage in SSE; token quota uses rough estimate");
    } else {
      prompt = cell->usage->first;
      completion = std::max<std::uint32_t>(cell->usage->second, 1);
    }
  }
  return {prompt, completion};
}

// Returns what the last write returned, or false as soon as one fails. The run is taken by value,
// so this coroutine holds its own share of it while suspended.
asio::awaitable<bool> produce_events(std::shared_ptr<StreamRun> run, ResponseStream& out) {
  // The cell has to be in place before chat_stream receives the request, or the backend would have
  // nowhere to report.
  auto backend = run->state.backends ? current_backend(*run->state.backends) : legacy_backend();
  // The backend reports the counts and finish reason it learns into this cell.
  if (!run->start.request.stream_usage) run->start.request.stream_usage = std::make_shared<StreamUsageCell>();
  auto deltas = backend->chat_stream(run->start.request);
  const auto& model = run->start.requested_model;
  const std::string role_event = sse_data(dump_compact(chat_chunk_json(run->id, model, ChunkKind::Role)));
  if (!co_await out.write(role_event)) co_return false;

  // Collects the whole reply, which the usage turn and the completion estimate need at the end.
  std::string text;
  ContentEventWriter content_events(run->id, model);
  // One keep-alive moment per interval: the wait for deltas reuses it rather
  // than arming a timer per delta.
  auto keep_alive_at = std::min(Clock::now() + kKeepAlive, run->deadline);
  // A ping goes out only after a whole interval without an event.
  auto last_event = Clock::now();
  while (true) {
    const auto now = Clock::now();
    // Checked before every wait, so a steady flow of deltas cannot outrun the limit either.
    if (now >= run->deadline) {
      const std::string timeout_text = "inference wall-clock timeout";
      co_await fail_stream(*run, timeout_text);
      co_return co_await end_with_error(out, wall_clock_timeout_error(run->timeout_secs));
    }
    auto next = co_await next_delta_or_keep_alive(*deltas, keep_alive_at);
    if (next.keep_alive) {
      const auto woke = Clock::now();
      // Deltas do not move the wake-up, so it may come early. With a delta at 10 s and a wake at
      // 15 s, the moment shifts to 25 s and no ping is sent; if nothing arrives by then, a ping
      // goes out and the next wake is at 40 s.
      if (woke < last_event + kKeepAlive) {
        keep_alive_at = std::min(last_event + kKeepAlive, run->deadline);
        continue;
      }
      keep_alive_at = std::min(woke + kKeepAlive, run->deadline);
      last_event = woke;
      // A line starting with a colon is a comment in server-sent events, so clients ignore it
      // while the connection sees traffic. At the deadline the ping is skipped and the next pass
      // sends the time-out error.
      const std::string ping = ": ping\n\n";
      if (woke < run->deadline) {
        const bool written = co_await out.write(ping);
        if (!written) co_return false;
      }
      continue;
    }
    auto& item = next.item;
    // An empty item is the normal end of the reply.
    if (!item) break;
    if (item->is_error) {
      co_await fail_stream(*run, item->text);
      co_return co_await end_with_error(out, map_inference_error(item->text));
    }
    text += item->text;
    // The reference from event() stays valid through the write, because the next call comes only
    // after it has finished.
    if (!co_await out.write(content_events.event(item->text, static_cast<std::uint64_t>(now_secs())))) co_return false;
    last_event = Clock::now();
  }

  // Success is recorded and the key charged before the closing events, so a client that leaves
  // during those is still charged.
  co_await run->turn.success(text);
  tuner_on_inference_success(run->start.model_dir, run->start.resolved_id);
  auto [prompt, completion] = stream_usage_for_key(*run, text);
  co_await charge_key_usage(run->state, run->start.key_id, prompt, completion);
  const std::string finish_event =
      sse_data(dump_compact(chat_chunk_json(run->id, model, ChunkKind::Finish, {}, stream_finish_reason(*run))));
  if (!co_await out.write(finish_event)) co_return false;
  if (run->start.include_usage) {
    // Reports the same counts the key was charged, estimates included.
    const std::string usage_event = sse_data(dump_compact(chat_usage_chunk_json(run->id, model, prompt, completion)));
    if (!co_await out.write(usage_event)) co_return false;
  }
  const std::string done_event = sse_data("[DONE]");
  if (!co_await out.write(done_event)) co_return false;
  co_return true;
}

}  // namespace

asio::awaitable<NextDelta> next_delta_or_keep_alive(TextDeltaStream& deltas, Clock::time_point keep_alive_at) {
  return deltas.next_or_keep_alive(keep_alive_at);
}

// Counts bytes, not characters: 9 bytes give 3, an empty text gives 1, and four Chinese characters
// of three UTF-8 bytes each give 3. The sum is made in 64 bits and clamped before narrowing.
std::uint32_t stream_completion_estimate(std::string_view text) {
  const std::uint64_t est = (static_cast<std::uint64_t>(text.size()) + 3) / 4;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(est, 1, UINT32_MAX));
}

nlohmann::ordered_json chat_chunk_json(const std::string& id, const std::string& model, ChunkKind kind,
                                       const std::string& content, std::string_view finish_reason) {
  return chat_chunk_json_at(static_cast<std::uint64_t>(now_secs()), id, model, kind, content, finish_reason);
}

// Every chunk has one choice with the same members; those that do not belong to its kind are null
// rather than left out.
nlohmann::ordered_json chat_chunk_json_at(std::uint64_t created, const std::string& id, const std::string& model,
                                          ChunkKind kind, const std::string& content, std::string_view finish_reason) {
  nlohmann::ordered_json delta;
  delta["role"] = kind == ChunkKind::Role ? nlohmann::ordered_json("assistant") : nlohmann::ordered_json(nullptr);
  delta["content"] = kind == ChunkKind::Content ? nlohmann::ordered_json(content) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json choice;
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] =
      kind == ChunkKind::Finish ? nlohmann::ordered_json(finish_reason) : nlohmann::ordered_json(nullptr);
  return chunk_json(id, model, nlohmann::ordered_json::array({std::move(choice)}), created);
}

ContentEventWriter::ContentEventWriter(std::string id, std::string model) : id_(std::move(id)), model_(std::move(model)) {}

const std::string& ContentEventWriter::event(std::string_view content, std::uint64_t created) {
  // The empty optional differs from any time, so the first call builds the template too.
  if (created_ != created) {
    // The chunk with empty content, cut around that content's quotes; the
    // content member comes after the id and the model, so the last match is it.
    const auto whole = dump_compact(chat_chunk_json_at(created, id_, model_, ChunkKind::Content, {}));
    constexpr std::string_view kEmpty = R"("content":"")";
    const auto at = whole.rfind(kEmpty);
    // Taking off 2 drops the empty quotes, since the dumped content brings its own. The prefix
    // ends in "content": and the suffix starts with the brace that closes the delta, so the text
    // hi is placed between them as "hi".
    prefix_ = "data: " + whole.substr(0, at + kEmpty.size() - 2);
    suffix_ = whole.substr(at + kEmpty.size()) + "\n\n";
    created_ = created;
  }
  out_ = prefix_;
  out_ += dump_compact(nlohmann::ordered_json(content));
  out_ += suffix_;
  return out_;
}

// The choices array is empty, and the total stops at the 32-bit maximum instead of wrapping.
nlohmann::ordered_json chat_usage_chunk_json(const std::string& id, const std::string& model, std::uint32_t prompt,
                                             std::uint32_t completion) {
  auto chunk = chunk_json(id, model, nlohmann::ordered_json::array());
  chunk["usage"] = {{"prompt_tokens", prompt},
                    {"completion_tokens", completion},
                    {"total_tokens", saturating_add_u32(prompt, completion)}};
  return chunk;
}

// Everything that can refuse the request happens before the response is built. On a refusal the
// run is dropped on return, which also gives up the lock if it was taken.
asio::awaitable<HttpResponse> start_chat_stream(const ApiServerState& state, ChatStreamStart start) {
  auto run = std::make_shared<StreamRun>();
  run->state = state;
  run->id = random_completion_id("chatcmpl-");
  run->timeout_secs = chat_timeout_secs();
  // The clock starts here, so time spent waiting for the lock and for admission counts against the
  // limit.
  run->deadline = deadline_after_secs(run->timeout_secs);
  auto lock_gate = inference_lock();
  // Taken before admission, so a request still waiting for the lock holds no admission permit.
  if (start.quantized_kv) run->lock = co_await lock_gate->acquire(1);

  auto admitted = co_await admit_counted(state, start.prompt_estimate, start.token_limit);
  if (auto* rejection = std::get_if<AdmissionRejection>(&admitted)) {
    tuner_on_inference_failure(start.model_dir, start.resolved_id, std::string(rejection_text(*rejection)));
    co_return error_response(admission_rejection_error(*state.admission, *rejection));
  }
  run->permit.emplace(std::get<AdmissionPermit>(std::move(admitted)));
  // Must come before the move below, because it reads the fields of start.
  run->turn = co_await UsageTurnGuard::begin(state, start.resolved_id, start.preview, start.message_count,
                                             start.prompt_estimate, start.token_limit);
  run->start = std::move(start);

  HttpResponse res;
  res.set_header("content-type", "text/event-stream");
  res.set_header("cache-control", "no-cache");
  // The lambda is a coroutine, so its captured run lives in res.stream and not in the coroutine
  // frame; that callable must outlive the streaming.
  res.stream = [run](ResponseStream& out) -> asio::awaitable<bool> {
    // C++ does not allow co_await inside a catch handler, so the text is carried out and handled
    // below.
    std::string failure;
    try {
      co_return co_await produce_events(run, out);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A client that left cancels the stream: a departure, not a failure.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      log::debug("tarvel::openai", "chat stream: client left");
      co_return false;
    }
    log::error("tarvel::openai", "chat stream failed: " + loggable_text(failure));
    co_return co_await end_with_error(out, map_inference_error(failure));
  };
  co_return res;
}

}  // namespace norvix
