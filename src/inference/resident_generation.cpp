#include "inference/resident_generation.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/json_bounded.h"
#include "base/json_optional.h"
#include "base/log.h"
#include "base/text.h"
#include "inference/ipc_errors.h"
#include "inference/ipc_settings.h"
#include "inference/mlx_profile.h"
#include "inference/resident_worker.h"
#include "inference/route_metrics.h"
#include "inference/subprocess_worker.h"
#include "inference/worker_exchanges.h"

namespace norvix {
namespace {

using nlohmann::json;

json opt_float(const std::optional<float>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return static_cast<double>(*v);
}

void put_profile(json& o, const EffectiveMlxProfile& p) {
  o["kv_bits"] = json_or_null<json>(p.kv_bits);
  o["kv_group_size"] = json_or_null<json>(p.kv_group_size);
  o["quantized_kv_start"] = json_or_null<json>(p.quantized_kv_start);
  o["max_kv_size"] = json_or_null<json>(p.max_kv_size);
  o["mlx_cpu_threads"] = json_or_null<json>(p.cpu_thread_count);
  o["mlx_random_seed"] = json_or_null<json>(p.random_seed);
}

void put_shared_options(json& o, const IpcGenerationOptions& opt) {
  o["temperature"] = opt_float(opt.temperature);
  o["top_p"] = opt_float(opt.top_p);
  o["frequency_penalty"] = opt_float(opt.frequency_penalty);
  o["presence_penalty"] = opt_float(opt.presence_penalty);
  if (auto stop = filtered_stop(opt)) o["stop"] = *stop;
  if (opt.logit_bias && !opt.logit_bias->empty()) {
    json bias = json::object();
    for (const auto& [k, v] : *opt.logit_bias) bias[k] = std::isfinite(v) ? json(v) : json(nullptr);
    o["logit_bias"] = std::move(bias);
  } else {
    o["logit_bias"] = nullptr;
  }
}

Result<std::string, std::string> dump_line(const json& line) {
  try {
    return line.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

// The slot, held with the worker that owns the requested model.
struct Held {
  std::optional<ResidentSlotGuard> guard;
  ResidentWorker* worker = nullptr;
  std::uint64_t id = 0;
};

// Why the slot could not be held with the requested model. No worker was
// asked anything for the request, so nothing is accounted for it here (a
// failed start was accounted where it failed).
struct HoldFailure {
  std::string error;
  // The worker could not be started: a per-request child may still answer.
  bool start_failed = false;
};

// The slot in the request's turn, with its model's worker (loaded with
// `load_profile` when given): another model's worker in the slot is replaced
// (a request is never answered with another model's state), and files
// unloaded meanwhile answer kModelNoLongerLoaded.
Result<Held, HoldFailure> hold_worker_for(const std::optional<std::string>& model_path,
                                          const std::optional<std::string>& load_profile, const SlotWait& wait) {
  if (!model_path || trim(*model_path).empty()) return Err(HoldFailure{"worker: missing model path", false});
  // An exchange that waited for the slot while the program's stop began never reaches the worker.
  if (worker_exchanges_stopped()) return Err(HoldFailure{kExchangesStopped, false});
  auto acquired = acquire_worker_for(*model_path, load_profile, std::nullopt, wait);
  if (!acquired.ok()) {
    auto e = std::move(acquired).error();
    const bool waited = e == kModelNoLongerLoaded || e == kCallerGone || e == kCallerDeadlinePassed ||
                        e == kExchangesStopped;
    return Err(HoldFailure{std::move(e), !waited});
  }
  if (worker_exchanges_stopped()) return Err(HoldFailure{kExchangesStopped, false});
  Held h{std::move(acquired->guard)};
  h.worker = h.guard->worker();
  h.id = h.worker->id;
  return h;
}

// Writes the line and its line feed within the connect time-out.
std::optional<std::string> write_line(ChildProcess& child, const std::string& text, const char* timeout_text,
                                      const char* newline_timeout_text) {
  auto w = child.write_all(text, ipc_connect_timeout());
  if (w.outcome == IoOutcome::TimedOut) return std::string(timeout_text);
  if (w.outcome != IoOutcome::Ok) return w.error;
  w = child.write_all("\n", ipc_connect_timeout());
  if (w.outcome == IoOutcome::TimedOut) return std::string(newline_timeout_text);
  if (w.outcome != IoOutcome::Ok) return w.error;
  return std::nullopt;
}

// The reply line of a blocking exchange. Every line waits at most the read
// time-out: progress lines (and blank ones) show a worker that is still
// generating and are skipped, so only silence ends the wait, never a long
// answer. The caller's deadline bounds the whole wait (kCallerDeadlinePassed);
// a caller that went away gets kCallerGone. On any failure the caller shuts
// the worker down.
Result<json, std::string> read_reply_line(ChildProcess& child, std::optional<SteadyInstant> deadline,
                                          const std::shared_ptr<std::atomic<bool>>& cancelled,
                                          const char* timeout_text, const char* json_prefix) {
  for (;;) {
    auto read_deadline = std::chrono::steady_clock::now() + ipc_read_timeout();
    // Decided before the read: a read may end a fraction of a millisecond early.
    const bool cut_by_deadline = deadline && *deadline <= read_deadline;
    if (cut_by_deadline) read_deadline = *deadline;
    const auto watched = read_line_watching(child, read_deadline, cancelled);
    if (watched.caller_gone) return Err(std::string(kCallerGone));
    const auto& r = watched.read;
    if (r.outcome == IoOutcome::TimedOut && cut_by_deadline) return Err(std::string(kCallerDeadlinePassed));
    if (r.outcome == IoOutcome::TimedOut) return Err(std::string(timeout_text));
    if (r.outcome == IoOutcome::Eof) return Err(std::string("worker_desync|unexpected EOF on blocking response"));
    if (r.outcome == IoOutcome::Error) return Err(r.error);
    const auto line = trim(r.line);
    if (line.empty()) continue;
    json reply;
    try {
      reply = parse_json_bounded(line);
    } catch (const std::exception& e) {
      return Err(json_prefix + std::string(e.what()));
    }
    if (!is_progress_line(reply)) return reply;
  }
}

// Names each exchange that runs alone in the worker (a blocking generate, a
// stream outside the shared batch), so its cancel reaches it and no other.
constinit std::atomic<std::uint64_t> g_alone{0};

// The generate line of an exchange that runs alone, under its own id.
std::string alone_rid() { return "alone-" + std::to_string(g_alone.fetch_add(1) + 1); }
void mark_alone(json& line, const std::string& rid) {
  line["alone"] = true;
  line["rid"] = rid;
}

// How an exchange is ended inside its worker: the cancel line to write, and
// the id its terminal line carries (a lone exchange's rid; none for a batch,
// whose one answer line is untagged).
struct WorkerCancel {
  std::string line;
  std::optional<std::string> rid;
};

WorkerCancel alone_cancel(const std::string& rid) {
  return {json{{"op", "cancel"}, {"rid", rid}}.dump(), rid};
}

// Writes the cancel line and reads up to the exchange's terminal line (its
// cancelled answer, or the answer that was already on its way). The lines
// read are dropped. Nullopt when the worker answered so within
// kCancelAnswerBound; otherwise why not.
std::optional<std::string> read_cancel_answer(ChildProcess& child, const WorkerCancel& cancel) {
  if (auto e = write_line(child, cancel.line, "cancel write timed out", "cancel write newline timed out")) return e;
  const auto until = std::chrono::steady_clock::now() + kCancelAnswerBound;
  for (;;) {
    const auto r = child.read_line_until(until);
    if (r.outcome == IoOutcome::TimedOut) return std::string("cancel not answered in time");
    if (r.outcome != IoOutcome::Ok) return r.outcome == IoOutcome::Eof ? std::string("end of output") : r.error;
    const auto l = trim(r.line);
    if (l.empty()) continue;
    json line;
    try {
      line = parse_json_bounded(l);
    } catch (const std::exception&) {
      return std::string("a line that is not JSON");
    }
    if (!line.is_object()) return std::string("a line that is not an object");
    const auto rid = cancel.rid ? std::optional<std::string_view>(*cancel.rid) : std::nullopt;
    switch (cancel_answer_of(line, rid)) {
      case CancelAnswer::Pending: continue;  // progress and text of the exchange
      case CancelAnswer::Answered: return std::nullopt;
      case CancelAnswer::NotCancelled: return std::string("an error in place of the cancelled answer");
      case CancelAnswer::OtherExchange: return std::string("a terminal line of another exchange");
    }
  }
}

// Ends an exchange whose caller left or whose deadline passed, on every road
// of the resident worker: true when the worker answered the cancel and stays;
// false when the caller must shut it down. Once the program stops, every
// worker goes anyway: nothing is asked of it then.
bool end_in_worker(ChildProcess& child, const WorkerCancel& cancel, const std::string& exchange) {
  if (worker_exchanges_stopped()) return false;
  if (auto unanswered = read_cancel_answer(child, cancel)) {
    NVX_LOG_WARN("tarvel::inference::mlx_resident_worker", "mlx resident worker: cancel not answered",
                 {{"rid", exchange}, {"why", *unanswered}});
    return false;
  }
  NVX_LOG_INFO("tarvel::inference::mlx_resident_worker", "mlx resident worker: exchange cancelled, worker kept",
               {{"rid", exchange}});
  return true;
}

bool cancel_alone(ChildProcess& child, const std::string& rid) { return end_in_worker(child, alone_cancel(rid), rid); }

// Accounting after the slot was released: once per failure.
void account(const Result<std::string, std::string>& r, bool application_error, std::optional<std::uint64_t> id) {
  if (r.ok()) {
    reset_worker_error_streak();
  } else {
    account_resident_failure(r.error(), application_error, id);
  }
}

}  // namespace

Result<json, std::string> resident_generate_line(const IpcChatInput& input, bool stream) {
  try {
    const auto profile = resolve_effective_mlx_profile(input.model_id, input.model_path);
    json o = json::object();
    put_profile(o, profile);
    put_shared_options(o, input.options);
    o["max_tokens"] = input.max_tokens;
    o["messages"] = messages_as_map_json(input.messages);
    o["op"] = "generate";
    o["stream"] = stream;
    o["ui_lang"] = json_or_null<json>(input.ui_lang);
    return o;
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

SlotWait blocking_slot_wait(const IpcChatInput& input) {
  auto deadline = input.deadline;
  if (input.slot_wait_bound) {
    const auto bound = std::chrono::steady_clock::now() + worker_wait_left(*input.slot_wait_bound, input.slot_waited_ms);
    if (!deadline || bound < *deadline) deadline = bound;
  }
  return SlotWait{deadline, input.cancelled, input.slot_waited_ms};
}

Result<std::string, std::string> resident_generate(const IpcChatInput& input) {
  auto line = resident_generate_line(input, false);
  if (!line.ok()) return Err(line.error());
  const auto rid = alone_rid();
  mark_alone(*line, rid);
  auto text = dump_line(*line);
  if (!text.ok()) return Err(text.error());

  std::optional<std::uint64_t> id;
  bool gone = false;  // nothing to account: the caller left, or never reached the worker
  auto exchange = [&]() -> Result<std::string, std::string> {
    auto held = hold_worker_for(input.model_path, input.load_profile, blocking_slot_wait(input));
    if (!held.ok()) {
      gone = true;
      return Err(held.error().error);
    }
    id = held->id;
    auto& child = *held->worker->child;
    // The worker is shut down before the slot is released; the accounting
    // that follows then has no worker left to wait for.
    auto broken = [&](std::string e) -> Result<std::string, std::string> {
      held->guard->shut_down_worker(e);
      id.reset();
      return Err(std::move(e));
    };
    if (auto e = write_line(child, *text, "ipc_connect_timeout|worker gen write timed out",
                            "ipc_connect_timeout|worker gen write newline timed out"))
      return broken(*e);
    auto reply = read_reply_line(child, input.deadline, input.cancelled, "ipc_read_timeout|worker gen read timed out",
                                 "worker gen JSON: ");
    if (!reply.ok()) {
      // A caller that left, or whose wall clock ran out, ends its own request
      // in the worker; the worker goes only when it does not answer that.
      const bool departed = reply.error() == kCallerGone || reply.error() == kCallerDeadlinePassed;
      if (departed && cancel_alone(child, rid)) {
        gone = true;
        return Err(reply.error());
      }
      gone = reply.error() == kCallerGone;
      return broken(reply.error());
    }
    auto outcome = interpret_ipc_reply(*reply, input.report.get());
    if (outcome.ok) return std::move(outcome.text);
    if (!outcome.code.empty()) count_vlm_error_code(outcome.code);
    return Err(std::move(outcome.error));
  };
  auto result = exchange();
  if (!gone) account(result, !result.ok() && is_worker_application_error(result.error()), id);
  return result;
}

Result<std::string, ResidentStreamFailure> resident_chat_stream(const IpcChatInput& input, const ChatEventSink& sink,
                                                                std::uint32_t prompt_estimate, SteadyInstant started,
                                                                std::optional<SteadyInstant> hard_deadline,
                                                                const std::function<void()>& at_hard_deadline) {
  auto line = resident_generate_line(input, true);
  if (!line.ok()) return Err(ResidentStreamFailure{line.error(), false, std::nullopt, false, false});
  const auto rid = alone_rid();
  mark_alone(*line, rid);
  auto text = dump_line(*line);
  if (!text.ok()) return Err(ResidentStreamFailure{text.error(), false, std::nullopt, false, false});

  std::optional<std::uint64_t> id;
  bool application_error = false;
  bool hard_timeout = false;
  bool gone = false;
  bool never_reached = false;
  bool start_failed = false;
  // The stream's own bound ends its wait for the slot, and then, renewed once
  // it holds its worker, the stream: a model load in its turn has a bound of its own.
  const auto span = hard_deadline ? std::optional(*hard_deadline - std::chrono::steady_clock::now()) : std::nullopt;
  auto exchange = [&]() -> Result<std::string, std::string> {
    const SlotWait wait{hard_deadline, input.cancelled};
    auto held = hold_worker_for(input.model_path, std::nullopt, wait);
    if (!held.ok()) {
      const auto& e = held.error().error;
      gone = true;
      never_reached = true;
      start_failed = held.error().start_failed;
      hard_timeout = e == kCallerDeadlinePassed && !caller_gone(input.cancelled);
      return Err(e);
    }
    id = held->id;
    const auto stream_deadline = span ? std::optional(std::chrono::steady_clock::now() + *span) : std::nullopt;
    auto& child = *held->worker->child;
    auto broken = [&](std::string e, bool app) -> Result<std::string, std::string> {
      held->guard->shut_down_worker(e);
      id.reset();
      application_error = app;
      return Err(std::move(e));
    };
    if (auto e = write_line(child, *text, "ipc_connect_timeout|resident delta write timed out",
                            "ipc_connect_timeout|resident delta write newline timed out"))
      return broken(*e, true);
    auto read = read_ipc_ndjson_stream(child, sink, ipc_read_timeout(), stream_deadline, std::nullopt, input.cancelled);
    if (!read.ok()) {
      const auto& f = read.error();
      if (f.hard_timeout) {
        // The consumer hears of its deadline at once; the exchange then ends
        // in the worker as a departure does, the worker replaced only when
        // it does not answer the cancel.
        hard_timeout = true;
        if (at_hard_deadline) at_hard_deadline();
        gone = cancel_alone(child, rid);
        if (gone) return Err(std::string("stream_timeout|resident stream exceeded deadline"));
        return broken("stream_timeout|resident stream exceeded deadline", true);
      }
      if (f.worker_error_line) {  // a complete answer: the worker stays
        application_error = true;
        return Err(f.error);
      }
      if (f.consumer_gone) {  // a departure: the exchange ends, nothing is accounted
        gone = true;
        if (!cancel_alone(child, rid)) return broken("consumer gone", false);
        return Err(std::string("consumer gone"));
      }
      return broken(f.error, f.error.find('|') != std::string::npos &&
                                 f.error.find("IPC JSON 行解析失败") == std::string::npos);
    }
    auto& s = *read;
    if (!s.got_done) {
      sink(stream_error_event("worker_desync|stream ended without done line", "worker_desync", input.max_tokens,
                              started));
      return broken("worker_desync|stream ended without done line", false);
    }
    if (trim(s.text).empty()) {
      sink(stream_error_event("no_visible_content|resident stream completed without visible delta text",
                              "no_visible_content", input.max_tokens, started));
      application_error = true;
      return Err(std::string("no_visible_content|resident stream completed without visible delta text"));
    }
    sink(final_stream_event(s.text, prompt_estimate, input.max_tokens, started, s.first_delta, s.finish));
    return std::move(s.text);
  };
  auto result = exchange();
  if (!gone) account(result, application_error, id);
  if (result.ok()) return std::move(*result);
  return Err(ResidentStreamFailure{result.error(), hard_timeout, id, never_reached, start_failed});
}

std::optional<std::string> resident_delta_exchange(const IpcChatInput& input, const DeltaSink& sink) {
  auto fail_unaccounted = [&](std::string e) {
    sink(DeltaItem{true, e});
    return std::optional<std::string>(std::move(e));
  };
  auto line = resident_generate_line(input, true);
  if (!line.ok()) return fail_unaccounted(line.error());
  const auto rid = alone_rid();
  mark_alone(*line, rid);
  auto text = dump_line(*line);
  if (!text.ok()) return fail_unaccounted(text.error());

  std::optional<std::uint64_t> id;
  bool application_error = false;
  // A consumer that went away is no failure: its exchange ends (its own
  // worker may be shut down) and nothing is accounted.
  bool consumer_gone = false;
  bool never_reached = false;  // the wait for the slot ran out: no worker was asked
  auto exchange = [&]() -> std::optional<std::string> {
    auto held = hold_worker_for(input.model_path, std::nullopt, SlotWait{input.deadline, input.cancelled});
    if (!held.ok()) {
      consumer_gone = caller_gone(input.cancelled);
      never_reached = true;
      return held.error().error;
    }
    id = held->id;
    auto& child = *held->worker->child;
    auto broken = [&](std::string e) {
      held->guard->shut_down_worker(e);
      id.reset();
      return std::optional<std::string>(std::move(e));
    };
    auto departed = [&] {
      consumer_gone = true;
      if (!cancel_alone(child, rid)) {
        held->guard->shut_down_worker("consumer gone");
        id.reset();
      }
      return std::optional<std::string>();
    };
    if (auto e = write_line(child, *text, "ipc_connect_timeout|resident delta write timed out",
                            "ipc_connect_timeout|resident delta write newline timed out"))
      return broken(*e);
    for (;;) {
      // The consumer is looked at while the worker is silent; the line's own
      // time-out is unchanged.
      const auto watched =
          read_line_watching(child, std::chrono::steady_clock::now() + ipc_read_timeout(), input.cancelled);
      if (watched.caller_gone) return departed();
      const auto& r = watched.read;
      if (r.outcome == IoOutcome::TimedOut) return broken("ipc_read_timeout|resident stream read_line timed out");
      if (r.outcome == IoOutcome::Error) return broken(r.error);
      if (r.outcome == IoOutcome::Eof) return broken("worker_desync|unexpected EOF before done");
      const auto l = trim(r.line);
      if (l.empty()) continue;
      json parsed;
      try {
        parsed = parse_json_bounded(l);
      } catch (const std::exception& e) {
        return broken("IPC JSON 行解析失败: " + std::string(e.what()) + " | " + std::string(l));
      }
      auto meaning = interpret_stream_line(parsed, input.report.get());
      if (meaning.kind == IpcStreamLine::Kind::Error) {
        count_vlm_error_code(meaning.code);
        application_error = true;
        return coded_error(meaning.code, meaning.message);
      }
      if (meaning.kind == IpcStreamLine::Kind::Done) return std::nullopt;
      if (meaning.kind == IpcStreamLine::Kind::Delta && !sink(DeltaItem{false, meaning.delta})) return departed();
    }
  };
  auto error = exchange();
  if (consumer_gone) return std::nullopt;
  if (error) {
    sink(DeltaItem{true, *error});
    if (!never_reached) account_resident_failure(*error, application_error, id);
  } else {
    reset_worker_error_streak();
  }
  return error;
}

Result<json, std::string> resident_batch_line(const ResidentBatchRequest& request) {
  if (request.items.empty()) return Err(std::string("batch_generate: empty items"));
  try {
    json o = json::object();
    o["op"] = "batch_generate";
    json items = json::array();
    for (const auto& item : request.items) {
      json i = json::object();
      i["id"] = item.id;
      i["max_tokens"] = item.max_tokens;
      i["messages"] = messages_as_map_json(item.messages);
      if (item.temperature) i["temperature"] = opt_float(item.temperature);
      if (item.top_p) i["top_p"] = opt_float(item.top_p);
      items.push_back(std::move(i));
    }
    o["items"] = std::move(items);
    put_profile(o, resolve_effective_mlx_profile(request.model_id, request.model_path));
    o["ui_lang"] = json_or_null<json>(request.ui_lang);
    put_shared_options(o, request.options);
    if (!request.shared_prefix_messages.empty())
      o["shared_prefix_messages"] = messages_as_map_json(request.shared_prefix_messages);
    if (auto v = read_env_u32("VESMAR_BATCH_PREFILL_BATCH_SIZE")) o["prefill_batch_size"] = *v;
    if (auto v = read_env_u32("VESMAR_BATCH_COMPLETION_BATCH_SIZE")) o["completion_batch_size"] = *v;
    if (auto v = read_env_u32("VESMAR_BATCH_PREFILL_STEP_SIZE")) o["prefill_step_size"] = *v;
    return o;
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

namespace {

// Names each batch exchange of the process.
constinit std::atomic<std::uint64_t> g_batches{0};

std::string cancel_rows_line(const std::string& batch_id, json ids) {
  json line = {{"batch_id", batch_id}, {"ids", std::move(ids)}, {"op", "cancel_rows"}};
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The cancel_rows line for the rows whose callers left since the last look;
// nullopt when there are none.
std::optional<std::string> row_cancel_line(const ResidentBatchRequest& request, const std::string& batch_id,
                                           std::vector<bool>& told) {
  json ids = json::array();
  for (std::size_t i = 0; i < request.items.size(); ++i) {
    if (told[i] || !caller_gone(request.items[i].cancelled)) continue;
    told[i] = true;
    ids.push_back(request.items[i].id);
  }
  if (ids.empty()) return std::nullopt;
  return cancel_rows_line(batch_id, std::move(ids));
}

// Ends the whole batch in the worker: every row is cancelled (a row told
// before is told again, which changes nothing), and the batch's answer, its
// rows empty, is its terminal line.
WorkerCancel batch_cancel(const ResidentBatchRequest& request, const std::string& batch_id) {
  json ids = json::array();
  for (const auto& item : request.items) ids.push_back(item.id);
  return {cancel_rows_line(batch_id, std::move(ids)), std::nullopt};
}

// The reply line of a batch exchange, read as read_reply_line does, while
// rows whose callers left are cancelled in the worker. Once every caller has
// left (kCallerGone) or the batch's deadline passed (kCallerDeadlinePassed),
// the caller ends the batch in the worker.
Result<json, std::string> read_batch_reply(ChildProcess& child, const ResidentBatchRequest& request,
                                           const std::string& batch_id,
                                           const std::shared_ptr<std::atomic<bool>>& cancelled) {
  std::vector<bool> told(request.items.size(), false);
  auto silence_from = std::chrono::steady_clock::now();
  for (;;) {
    if (caller_gone(cancelled)) return Err(std::string(kCallerGone));
    if (auto line = row_cancel_line(request, batch_id, told)) {
      if (auto e = write_line(child, *line, "ipc_connect_timeout|worker batch cancel write timed out",
                              "ipc_connect_timeout|worker batch cancel write newline timed out"))
        return Err(std::move(*e));
    }
    auto read_deadline = silence_from + ipc_read_timeout();
    const bool cut_by_deadline = request.deadline && *request.deadline <= read_deadline;
    if (cut_by_deadline) read_deadline = *request.deadline;
    const auto now = std::chrono::steady_clock::now();
    auto r = child.read_line_until(std::min(read_deadline, now + kCancelCheck));
    if (r.outcome == IoOutcome::TimedOut) {
      if (std::chrono::steady_clock::now() < read_deadline) continue;
      if (cut_by_deadline) return Err(std::string(kCallerDeadlinePassed));
      return Err(std::string("ipc_read_timeout|worker batch read timed out"));
    }
    if (r.outcome == IoOutcome::Eof) return Err(std::string("worker_desync|unexpected EOF on blocking response"));
    if (r.outcome == IoOutcome::Error) return Err(r.error);
    silence_from = std::chrono::steady_clock::now();
    const auto text = trim(r.line);
    if (text.empty()) continue;
    json reply;
    try {
      reply = parse_json_bounded(text);
    } catch (const std::exception& e) {
      return Err("worker batch JSON: " + std::string(e.what()));
    }
    if (!is_progress_line(reply)) return reply;
  }
}

Result<ResidentBatchReply, std::string> parse_batch_reply(const json& reply, const ResidentBatchRequest& request) {
  auto string_member = [](const json& o, const char* key, const char* fallback) {
    return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string(fallback);
  };
  auto is_ok = [](const json& o) {
    return o.is_object() && o.contains("ok") && o["ok"].is_boolean() && o["ok"].get<bool>();
  };
  if (!is_ok(reply)) {
    const auto code = string_member(reply, "error_code", "ipc_error");
    count_vlm_error_code(code);
    return Err(coded_error(code, string_member(reply, "error", "unknown")));
  }
  if (!reply.contains("results") || !reply["results"].is_array()) return Err(std::string("响应缺少 results 数组"));
  const auto& rows = reply["results"];
  if (rows.size() != request.items.size())
    return Err("worker_batch|results length " + std::to_string(rows.size()) + " != items " +
               std::to_string(request.items.size()));
  ResidentBatchReply out;
  if (auto stats = reply.find("batch_stats"); stats != reply.end() && stats->is_object())
    out.batch_stats = stats->dump(-1, ' ', false, json::error_handler_t::replace);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto got = string_member(row, "id", "");
    if (got != request.items[i].id)
      return Err("worker_batch|result id mismatch: expected " + request.items[i].id + " got " + got);
    // One failed row fails the batch: its text, if any, is not an answer.
    if (!is_ok(row)) return Err(coded_error("worker_batch", string_member(row, "error", "unknown")));
    out.results.push_back({got, string_member(row, "text", ""), generation_report_of(row)});
  }
  return out;
}

// The rows that go to the worker, once the batch holds it: a row whose caller
// left while the batch waited (for the slot, a model load, the collection
// window) is not sent. `went` marks the items sent; `request` holds them.
struct SentRows {
  ResidentBatchRequest request;
  std::vector<bool> went;
};

std::optional<SentRows> without_departed(const ResidentBatchRequest& request) {
  std::vector<bool> went;
  for (const auto& item : request.items) went.push_back(!caller_gone(item.cancelled));
  if (std::ranges::all_of(went, std::identity{})) return std::nullopt;
  SentRows sent{ResidentBatchRequest{}, went};
  auto& kept = sent.request;
  kept.ui_lang = request.ui_lang;
  kept.options = request.options;
  kept.model_path = request.model_path;
  kept.model_id = request.model_id;
  kept.shared_prefix_messages = request.shared_prefix_messages;
  kept.deadline = request.deadline;
  kept.cancelled = request.cancelled;
  for (std::size_t i = 0; i < request.items.size(); ++i)
    if (went[i]) kept.items.push_back(request.items[i]);
  return sent;
}

// The answer for every item of `request` from the answer for the rows that
// went: a row that was not sent comes back empty, as one cancelled in the worker.
ResidentBatchReply with_departed(const ResidentBatchRequest& request, const SentRows& sent,
                                 ResidentBatchReply answered) {
  ResidentBatchReply out;
  out.batch_stats = std::move(answered.batch_stats);
  std::size_t next = 0;
  for (std::size_t i = 0; i < request.items.size(); ++i) {
    if (sent.went[i]) {
      out.results.push_back(std::move(answered.results[next++]));
    } else {
      out.results.push_back({request.items[i].id, std::string(), IpcGenerationReport{}});
    }
  }
  return out;
}

}  // namespace

Result<ResidentBatchReply, std::string> resident_batch_generate(const ResidentBatchRequest& request) {
  if (!request.model_path || trim(*request.model_path).empty()) return Err(std::string("worker: missing model path"));
  // Each exchange names its batch, so a late cancel of its rows never reaches another.
  const std::string batch_id = std::to_string(g_batches.fetch_add(1) + 1);
  auto line = resident_batch_line(request);
  if (!line.ok()) return Err(line.error());
  (*line)["batch_id"] = batch_id;
  auto text = dump_line(*line);
  if (!text.ok()) return Err(text.error());

  // The batch is one exchange of the owner: refused once the program stops,
  // cancelled by its stop.
  const auto lease = enter_worker_exchange(request.work, request.cancelled);
  if (!lease) return Err(std::string(kExchangesStopped));
  const auto& cancelled = lease.cancelled();
  std::optional<std::uint64_t> id;
  bool never_reached = false;  // the wait for the slot ran out: no worker was asked
  bool ended_in_worker = false;  // its callers left or its deadline passed, and the worker answered the cancel
  auto exchange = [&]() -> Result<ResidentBatchReply, std::string> {
    auto held = hold_worker_for(request.model_path, std::nullopt, SlotWait{request.deadline, cancelled});
    if (!held.ok()) {
      never_reached = true;
      return Err(held.error().error);
    }
    id = held->id;
    auto& child = *held->worker->child;
    auto broken = [&](std::string e) -> Result<ResidentBatchReply, std::string> {
      held->guard->shut_down_worker(e);
      id.reset();
      return Err(std::move(e));
    };
    const auto kept = without_departed(request);
    const ResidentBatchRequest& sent = kept ? kept->request : request;
    if (sent.items.empty()) return with_departed(request, *kept, {});  // no row is awaited
    if (kept) {
      auto fewer = resident_batch_line(sent);
      if (!fewer.ok()) return Err(fewer.error());
      (*fewer)["batch_id"] = batch_id;
      text = dump_line(*fewer);
      if (!text.ok()) return Err(text.error());
    }
    if (auto e = write_line(child, *text, "ipc_connect_timeout|worker batch write timed out",
                            "ipc_connect_timeout|worker batch write newline timed out"))
      return broken(*e);
    auto reply = read_batch_reply(child, sent, batch_id, cancelled);
    if (!reply.ok()) {
      // Callers that all left, or whose wall clock ran out, end the batch in
      // the worker as a lone exchange's caller does; the worker goes only
      // when it does not answer that.
      const bool departed = reply.error() == kCallerGone || reply.error() == kCallerDeadlinePassed;
      if (departed && end_in_worker(child, batch_cancel(sent, batch_id), "batch-" + batch_id)) {
        ended_in_worker = true;
        return Err(reply.error());
      }
      return broken(reply.error());
    }
    auto answered = parse_batch_reply(*reply, sent);
    if (!answered.ok() || !kept) return answered;
    return with_departed(request, *kept, std::move(*answered));
  };
  auto result = exchange();
  if (result.ok()) {
    reset_worker_error_streak();
  } else if (!never_reached && !ended_in_worker && result.error() != kCallerGone) {
    // A departure, or a deadline the worker heeded, is no failure of the worker.
    account_resident_failure(result.error(), is_worker_application_error(result.error()), id);
  }
  return result;
}

}  // namespace norvix
