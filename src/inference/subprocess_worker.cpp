/*
 * Answers a chat with a Python child started for that one request: the request is written to its
 * stdin, stdin is closed, and the answer is read from its stdout. subprocess_blocking_chat waits
 * for a single JSON reply, while the two stream functions pass on text from one JSON object per
 * line. Each checks the script and looks for a cancelled caller before it spawns. The child
 * belongs to a local unique_ptr, so an early return also stops it. Once the answer is whole, the
 * exit status no longer changes the result; an answer without its proper end fails when the child
 * exits badly.
 */
#include "inference/subprocess_worker.h"

#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "base/json_bounded.h"
#include "base/text.h"
#include "inference/ipc_errors.h"
#include "base/log.h"
#include "inference/ipc_settings.h"
#include "inference/mlx_profile.h"
#include "inference/mlx_runtime.h"
#include "inference/python_interpreter.h"
#include "inference/route_metrics.h"
#include "inference/worker_exchanges.h"

namespace norvix {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Makes a random version 4 UUID that ties together the log lines of one request. The generator is
// thread_local, so threads need no lock and do not share its state.
std::string new_trace_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi = rng(), lo = rng();
  // Clears bits 12 to 15 and sets them to the version digit 4. With hi = 0x0123456789ABCDEF the
  // low half 0xCDEF becomes 0x4DEF, and the text starts "01234567-89ab-4def".
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  // Forces the top two bits to 10, the UUID variant, so the fourth group starts with 8, 9, a or b.
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  // 32 hex digits, four dashes and the terminating zero.
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return buf;
}

// Starts `python script` with the worker environment and all three pipes;
// never once the program stops.
Result<std::unique_ptr<ChildProcess>, std::string> spawn_chat_child(const std::string& python,
                                                                    const std::string& script) {
  if (worker_exchanges_stopped()) return Err(std::string(kExchangesStopped));
  SpawnOptions options;
  options.program = python;
  options.args = {script};
  options.environment = python_child_environment();
  auto child = ChildProcess::spawn(options);
  if (!child.ok()) return Err("无法启动 Python (" + python + "): " + child.error());
  return child;
}

// A time-out cut short by the caller's deadline, when there is one.
milliseconds within_deadline(milliseconds timeout, const IpcChatInput& input) {
  if (!input.deadline) return timeout;
  const auto left = std::chrono::duration_cast<milliseconds>(*input.deadline - Clock::now());
  // With a time-out of 5000 ms and 1200 ms left this gives 1200; with a deadline 300 ms in the
  // past it gives 0, not a negative wait. The cast above drops fractions, so the result can end up
  // to a millisecond before the real deadline.
  return std::max(milliseconds(0), std::min(timeout, left));
}

// Without a deadline this is false at any time.
bool deadline_passed(const IpcChatInput& input) { return input.deadline && Clock::now() >= *input.deadline; }

const std::string kDeadlineError = kCallerDeadlinePassed;

// After the output ended the child should exit at once; it gets the read
// time-out, then it is stopped.
ExitStatus wait_after_output(ChildProcess& child, milliseconds timeout = ipc_read_timeout()) {
  if (auto s = child.wait_for(timeout)) return *s;
  return child.terminate();
}

// A child whose answer came whole has nothing left to say: it gets a moment
// to exit by itself, then it is stopped, and either way it is reaped. How it
// exits no longer changes the answer. Answers its status when it exited by
// itself.
constexpr milliseconds kExitAfterAnswer{1000};
std::optional<ExitStatus> reap_after_answer(ChildProcess& child) {
  auto exited = child.wait_for(kExitAfterAnswer);
  if (!exited) (void)child.terminate();
  return exited;
}

// The reply of a blocking child as soon as its line is whole: the first line
// past `from` that is neither blank nor progress (`from` moves past the lines
// looked at). Nothing until then, nor ever after a line that is not JSON:
// the whole output is judged once it has ended.
std::optional<nlohmann::json> whole_reply_line(std::string_view out, std::size_t& from) {
  for (;;) {
    // An unfinished last line leaves `from` where it is, so that line is looked at again once more
    // bytes have come. The size test comes first because `from` may be npos after a line that was
    // not JSON.
    const auto nl = from < out.size() ? out.find('\n', from) : std::string_view::npos;
    if (nl == std::string_view::npos) return std::nullopt;
    const auto line = trim(out.substr(from, nl - from));
    from = nl + 1;
    if (line.empty()) continue;
    try {
      auto parsed = parse_json_bounded(line);
      if (!is_progress_line(parsed)) return parsed;
    } catch (const std::exception&) {
      // npos lies past any size, so each later call returns nothing and the caller reads on to the
      // end of the output.
      from = std::string_view::npos;
      return std::nullopt;
    }
  }
}

// Logs get only a shortened tail of the model path; a missing and an empty path give the same
// result.
std::optional<std::string> model_path_tail(const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::nullopt;
  return output_tail_preview(*path);
}

}  // namespace

// A null flag means the caller cannot cancel, so it is never seen as gone.
bool caller_gone(const std::shared_ptr<std::atomic<bool>>& cancelled) { return cancelled && cancelled->load(); }

// Reads one line in slices of kCancelCheck so a silent child does not hide a cancellation.
// Whatever a slice brings, be it a line, the end of output or an error, is returned even when the
// flag is already set; the flag is looked at only after a slice that timed out. Without a flag a
// single read up to the deadline is enough.
WatchedLine read_line_watching(ChildProcess& child, SteadyInstant deadline,
                               const std::shared_ptr<std::atomic<bool>>& cancelled) {
  if (!cancelled) return {child.read_line_until(deadline)};
  for (;;) {
    auto r = child.read_line_until(std::min(deadline, Clock::now() + kCancelCheck));
    if (r.outcome != IoOutcome::TimedOut) return {std::move(r)};
    // Looked at before the deadline, so when both have come the result says the caller is gone.
    if (cancelled->load()) return {std::move(r), true};
    if (Clock::now() >= deadline) return {std::move(r)};
  }
}

std::string script_missing_error(const std::string& script) {
  return "未找到 MLX IPC 脚本: " + script + "（正式版不返回占位回复，请检查应用资源是否完整）";
}

bool chat_script_exists(const std::string& script) {
  // A path that cannot be examined counts as missing instead of throwing.
  std::error_code ec;
  return !script.empty() && std::filesystem::exists(script, ec);
}

std::string render_exit_code(const ExitStatus& status) {
  // Gives "Some(1)" for exit code 1 and "None" when the status holds no code. The text goes into
  // logs and error messages.
  return status.code ? "Some(" + std::to_string(*status.code) + ")" : std::string("None");
}

Result<std::string, std::string> subprocess_blocking_chat(const IpcChatInput& input) {
  const auto trace = new_trace_id();
  const auto script = mlx_chat_script_path();
  if (!chat_script_exists(script)) return Err(script_missing_error(script));
  const auto python = python_interpreter_path();
  auto request = build_ipc_request(input, resolve_effective_mlx_profile(input.model_id, input.model_path));
  if (!request.ok()) return Err(request.error());
  log_attachment_summary("IPC 会话附件摘要（阻塞 spawn；含 req_json 体积；无 base64 正文）",
                         "mlx_ipc.blocking.spawn_attachments", trace, input.messages);
  NVX_LOG_INFO("session_chat", "blocking IPC: spawning mlx_ipc_chat subprocess",
               {{"ipc_trace", trace},
                {"phase", "mlx_ipc.subprocess.spawn"},
                {"python", python},
                {"script", script},
                {"req_json_bytes", request->size()},
                {"max_tokens", input.max_tokens},
                {"model_path_tail", model_path_tail(input.model_path).value_or("")}});
  // The first choice of the interpreter may take seconds: a caller gone or
  // past its deadline by now gets no child.
  if (caller_gone(input.cancelled)) return Err(std::string(kCallerGone));
  if (deadline_passed(input)) return Err(kDeadlineError);
  const auto started = Clock::now();
  auto spawned = spawn_chat_child(python, script);
  if (!spawned.ok()) return Err(spawned.error());
  auto& child = **spawned;
  NVX_LOG_INFO("session_chat", "blocking IPC: child spawned",
               {{"ipc_trace", trace}, {"phase", "mlx_ipc.subprocess.spawned"}, {"pid", child.pid()},
                {"spawn_ms", elapsed_ms(started)}});

  const auto written = child.write_all(*request, within_deadline(ipc_connect_timeout(), input));
  // A write cut short by the caller's deadline ends with the same TimedOut outcome as a slow
  // child, so the clock decides which error is told. This test must come before the plain time-out
  // below.
  if (written.outcome == IoOutcome::TimedOut && deadline_passed(input)) return Err(kDeadlineError);
  if (written.outcome == IoOutcome::TimedOut) return Err(std::string("ipc_connect_timeout|stdin write timed out"));
  if (written.outcome != IoOutcome::Ok) return Err(written.error);
  // Ends the child's input. A child that reads its stdin to the end would otherwise keep waiting.
  child.close_stdin();

  std::string out;
  std::optional<nlohmann::json> reply;  // set once the reply line is whole
  // Offset in `out` up to which lines were already judged, so a growing output is not parsed again
  // from its start with each chunk.
  std::size_t looked = 0;
  std::vector<char> chunk(65536);
  while (!reply) {
    // Read in short slices, so a caller that went away is noticed while the child is silent.
    // Until its first bytes (a line feed once its model is loaded) the child is loading.
    const auto bound = out.empty() ? ipc_load_timeout() : ipc_read_timeout();
    // Decided before the read: a read may end a fraction of a millisecond early.
    const bool cut_by_deadline = input.deadline && *input.deadline <= Clock::now() + bound;
    // Set anew for every chunk: the time-outs bound the child's silence, not its whole run. Only
    // the caller's deadline limits the total.
    const auto read_deadline = Clock::now() + within_deadline(bound, input);
    ReadResult r;
    do {
      // Can be zero or below when the time runs out between the loop's test and here, hence the
      // clamp in the next line.
      const auto left = std::chrono::duration_cast<milliseconds>(read_deadline - Clock::now());
      r = child.read_some(chunk.data(), chunk.size(), std::max(milliseconds(0), std::min(kCancelCheck, left)));
    } while (r.outcome == IoOutcome::TimedOut && Clock::now() < read_deadline && !caller_gone(input.cancelled));
    // The order of these tests picks the error: a caller that left comes first, then its deadline,
    // and only then is the child blamed for being silent.
    if (r.outcome == IoOutcome::TimedOut && caller_gone(input.cancelled)) return Err(std::string(kCallerGone));
    // cut_by_deadline is needed because read_deadline, rounded down to milliseconds, may pass just
    // before the caller's deadline does. deadline_passed alone would then be false and the caller
    // would be told ipc_read_timeout.
    if (r.outcome == IoOutcome::TimedOut && (cut_by_deadline || deadline_passed(input))) return Err(kDeadlineError);
    if (r.outcome == IoOutcome::TimedOut) return Err(std::string("ipc_read_timeout|stdout read timed out"));
    if (r.outcome == IoOutcome::Error) return Err(r.error);
    if (r.outcome == IoOutcome::Eof) break;
    // Tested before the append, so `out` never grows past kIpcStdoutLimit. The child is killed at
    // once because nothing reads its output any more.
    if (out.size() + r.bytes > kIpcStdoutLimit) {
      child.kill_now();
      return Err(std::string("MLX IPC stdout 超过上限"));
    }
    out.append(chunk.data(), r.bytes);
    // A whole reply ends the loop without waiting for the end of output or the exit; anything the
    // child prints after that line is not looked at.
    reply = whole_reply_line(out, looked);
  }
  NVX_LOG_INFO("session_chat", reply ? "blocking IPC: reply read" : "blocking IPC: stdout closed",
               {{"ipc_trace", trace}, {"phase", "mlx_ipc.subprocess.stdout_closed"}, {"out_bytes", out.size()},
                {"read_total_ms", elapsed_ms(started)}});

  if (reply) {
    // The answer is whole and delivered; a failed exit after it is still told.
    if (const auto exited = reap_after_answer(child); exited && !exited->success()) {
      NVX_LOG_WARN("session_chat", "blocking IPC: non-zero exit",
                   {{"ipc_trace", trace}, {"phase", "mlx_ipc.subprocess.exit_error"},
                    {"code", render_exit_code(*exited)},
                    {"stderr_preview", std::string(trim(child.stderr_text(milliseconds(2000)))).substr(0, 1200)}});
    }
  } else {
    // Reached when the output ended before a whole JSON reply line was seen. The exit is judged
    // before the output, so a child that crashed is reported with its stderr text instead of a
    // JSON parse error.
    const auto status = wait_after_output(child, within_deadline(ipc_read_timeout(), input));
    const auto stderr_text = child.stderr_text(milliseconds(2000));
    if (!status.success()) {
      const auto trimmed = std::string(trim(stderr_text));
      NVX_LOG_WARN("session_chat", "blocking IPC: non-zero exit",
                   {{"ipc_trace", trace}, {"phase", "mlx_ipc.subprocess.exit_error"},
                    {"code", render_exit_code(status)}, {"stderr_preview", trimmed.substr(0, 1200)}});
      if (!trimmed.empty()) return Err("MLX IPC 子进程失败: " + trimmed);
      return Err("MLX IPC 子进程失败（退出码 " + render_exit_code(status) + "）");
    }
    try {
      // Parses the entire output at once, which accepts what whole_reply_line cannot: a reply
      // whose last line has no line feed, or one spread over several lines.
      reply = parse_json_bounded(without_progress_lines(out));
    } catch (const std::exception& e) {
      return Err("JSON 解析失败: " + std::string(e.what()));
    }
  }
  auto outcome = interpret_ipc_reply(*reply, input.report.get());
  if (outcome.ok) {
    NVX_LOG_INFO("session_chat", "blocking IPC: JSON ok",
                 {{"ipc_trace", trace}, {"phase", "mlx_ipc.subprocess.ok"}, {"total_ms", elapsed_ms(started)}});
    return std::move(outcome.text);
  }
  // Only a failure with a code is counted and logged here; one without a code just returns its
  // text.
  if (!outcome.code.empty()) {
    count_vlm_error_code(outcome.code);
    NVX_LOG_WARN("session_chat", "blocking IPC: JSON ok:false",
                 {{"ipc_trace", trace}, {"phase", "mlx_ipc.subprocess.ipc_error"}, {"error_code", outcome.code}});
  }
  return Err(std::move(outcome.error));
}

// Reads the child's JSON lines until its done line, the end of output or a failure, and passes
// each text delta to the sink as it comes. The end of output without a done line is still a
// success here, with got_done false: the caller has to check it and judge the child's exit. The
// failure's flags tell the caller whether the hard deadline struck, whether the worker itself
// reported the error, or whether nobody listens any more.
Result<NdjsonStreamSummary, NdjsonStreamFailure> read_ipc_ndjson_stream(ChildProcess& child,
                                                                        const ChatEventSink& sink,
                                                                        milliseconds read_timeout,
                                                                        std::optional<SteadyInstant> hard_deadline,
                                                                        std::optional<milliseconds> load_timeout,
                                                                        const std::shared_ptr<std::atomic<bool>>& cancelled) {
  NdjsonStreamSummary s;
  // Until its first line (an empty one says the model is loaded) a child may be loading.
  bool loading = load_timeout.has_value();
  for (;;) {
    // Starts again for each line, while the hard deadline stays fixed across the whole stream.
    auto deadline = Clock::now() + (loading ? *load_timeout : read_timeout);
    // Remembers which limit is in force, as a time-out looks the same for both. With a read
    // time-out of 60 s and the hard deadline 10 s away, the read waits 10 s and its time-out is
    // reported as the hard one.
    const bool hard_bound = hard_deadline && *hard_deadline <= deadline;
    if (hard_bound) deadline = *hard_deadline;
    const auto watched = read_line_watching(child, deadline, cancelled);
    if (watched.caller_gone) return Err(NdjsonStreamFailure{kCallerGone, false, false, true});
    const auto& r = watched.read;
    if (r.outcome == IoOutcome::TimedOut) {
      // The text is empty because the caller words the hard time-out itself.
      if (hard_bound) return Err(NdjsonStreamFailure{"", true});
      return Err(NdjsonStreamFailure{"ipc_read_timeout|stream read_line timed out"});
    }
    if (r.outcome == IoOutcome::Error) return Err(NdjsonStreamFailure{r.error});
    if (r.outcome == IoOutcome::Eof) break;
    // Must come before the blank line is skipped below: an empty line is the very sign that
    // loading is over, and from here on the read time-out applies.
    loading = false;
    const auto line = trim(r.line);
    if (line.empty()) continue;
    ++s.line_count;
    nlohmann::json parsed;
    try {
      parsed = parse_json_bounded(line);
    } catch (const std::exception& e) {
      return Err(NdjsonStreamFailure{"IPC JSON 行解析失败: " + std::string(e.what()) + " | " + std::string(line)});
    }
    auto meaning = interpret_stream_line(parsed);
    if (meaning.kind == IpcStreamLine::Kind::Error) {
      count_vlm_error_code(meaning.code);
      ChatStreamEvent e;
      e.error = meaning.message;
      e.error_code = meaning.code;
      // The sink's answer is not needed, as reading ends here either way. The third flag of the
      // failure tells the caller that this event already went out.
      sink(e);
      return Err(NdjsonStreamFailure{coded_error(meaning.code, meaning.message), false, true});
    }
    if (meaning.kind == IpcStreamLine::Kind::Done) {
      s.got_done = true;
      s.finish = {meaning.finish_reason, meaning.generation_tps};
      // Lines after the done line are not read.
      break;
    }
    if (meaning.kind == IpcStreamLine::Kind::Delta) {
      ++s.delta_count;
      // Counts code points, not bytes: "é" adds 1 although it takes two bytes in UTF-8.
      s.delta_chars += count_code_points(meaning.delta);
      if (!s.first_delta) s.first_delta = Clock::now();
      // Has to happen before the delta is moved into the event below, which leaves it without its
      // text.
      s.text += meaning.delta;
      ChatStreamEvent e;
      e.delta = std::move(meaning.delta);
      // A sink that returns false takes no more events, so the stream ends in the same way as for
      // a cancelled caller.
      if (!sink(e)) return Err(NdjsonStreamFailure{"channel closed", false, false, true});
    }
  }
  NVX_LOG_DEBUG("chat_stream_trace", "mlx ipc stream reader finished",
                {{"line_count", s.line_count}, {"delta_count", s.delta_count}, {"delta_chars", s.delta_chars},
                 {"got_done", s.got_done}});
  return s;
}

// Streams one answer to the sink and also returns its whole text. A good run ends with a final
// event after the deltas; failures that go through close_with send an error event and return the
// same error. The other failures, such as a request that cannot be built or a failed spawn, return
// their error without an event.
Result<std::string, std::string> subprocess_stream_with_hard_timeout(const IpcChatInput& input,
                                                                     const ChatEventSink& sink) {
  const auto hard_ms = stream_hard_timeout_ms();
  const auto started = Clock::now();
  // Counted from the entry of the call, so building the request, choosing the interpreter and
  // starting the child all use up this time too.
  const auto hard_deadline = started + milliseconds(hard_ms);
  const auto prompt_estimate = estimate_prompt_tokens(clone_role_content_pairs(input.messages));
  auto close_with = [&](std::string error, std::string_view code) -> Result<std::string, std::string> {
    // The event takes its copy of the text before the next line moves it into the result.
    sink(stream_error_event(error, std::string(code), input.max_tokens, started));
    return Err(std::move(error));
  };
  auto hard_timeout = [&] {
    return close_with("stream_timeout|subprocess stream exceeded " + std::to_string(hard_ms) + "ms",
                      mlx_error_code::kStreamTimeout);
  };

  bool has_images = false;
  for (const auto& m : input.messages)
    if (m.files)
      for (const auto& f : *m.files) has_images = has_images || is_image_part(f);
  // Counted before the script is looked for, so a call that fails for a missing script is in the
  // number as well.
  mlx_route_metrics().subprocess_stream_calls.fetch_add(1);
  NVX_LOG_DEBUG("mlx_route", "mlx chat stream route selected", {{"route", "subprocess_stream"}, {"has_images", has_images}});

  const auto script = mlx_chat_script_path();
  if (!chat_script_exists(script)) {
    return close_with("未找到 MLX IPC 脚本: " + script + "（正式版不返回占位回复）", mlx_error_code::kMlxScriptMissing);
  }
  // A profile the caller already resolved wins; otherwise it is worked out from the model's id and
  // path.
  auto request = build_ipc_stream_request(input, input.profile ? *input.profile : resolve_effective_mlx_profile(input.model_id, input.model_path));
  if (!request.ok()) return Err(request.error());
  const auto python = python_interpreter_path();
  const auto trace = new_trace_id();
  log_attachment_summary("IPC 会话附件摘要（流式子进程 spawn；含整包 JSON 体积；无 base64 正文）",
                         "mlx_ipc.stream.spawn_attachments", trace, input.messages);
  NVX_LOG_INFO("session_chat", "streaming IPC: spawning mlx_ipc_chat subprocess",
               {{"ipc_trace", trace}, {"phase", "mlx_ipc.stream.spawn"}, {"python", python}, {"script", script},
                {"req_json_bytes", request->size()}, {"max_tokens", input.max_tokens},
                {"model_path_tail", model_path_tail(input.model_path).value_or("")}});
  // The first choice of the interpreter may take seconds: a caller gone or
  // past the hard time-out by now gets no child.
  if (caller_gone(input.cancelled)) return Err(std::string(kCallerGone));
  if (Clock::now() >= hard_deadline) return hard_timeout();
  const auto spawn_started = Clock::now();
  auto spawned = spawn_chat_child(python, script);
  if (!spawned.ok()) return Err(spawned.error());
  auto& child = **spawned;
  NVX_LOG_INFO("session_chat", "streaming IPC: child spawned",
               {{"ipc_trace", trace}, {"phase", "mlx_ipc.stream.spawned"}, {"pid", child.pid()},
                {"spawn_ms", elapsed_ms(spawn_started)}});
  const auto written = child.write_all(*request, ipc_connect_timeout());
  if (written.outcome == IoOutcome::TimedOut) return Err(std::string("ipc_connect_timeout|stdin write timed out"));
  if (written.outcome != IoOutcome::Ok) return Err(written.error);
  child.close_stdin();

  auto read =
      read_ipc_ndjson_stream(child, sink, ipc_read_timeout(), hard_deadline, ipc_load_timeout(), input.cancelled);
  if (!read.ok()) {
    // Comes first because this failure has no text of its own.
    if (read.error().hard_timeout) return hard_timeout();
    NVX_LOG_WARN("session_chat", "streaming IPC: NDJSON reader failed",
                 {{"ipc_trace", trace}, {"phase", "mlx_ipc.stream.ndjson_error"}, {"error", read.error().error},
                  {"ndjson_ms", elapsed_ms(spawn_started)}});
    if (read.error().worker_error_line) {
      // The worker's failure line went out as an error event; the stream still
      // ends with its closing event.
      const auto& error = read.error().error;
      // The text has the form "code|message", so the code for the closing event is read back from
      // it.
      return close_with(error, error_code_of(error));
    }
    return Err(read.error().error);  // the child is stopped when it goes out of scope
  }
  auto& summary = *read;
  NVX_LOG_INFO("session_chat", "streaming IPC: NDJSON phase finished",
               {{"ipc_trace", trace}, {"phase", "mlx_ipc.stream.ndjson_done"},
                {"out_chars", count_code_points(summary.text)}, {"ndjson_ms", elapsed_ms(spawn_started)}});
  // Tested before the done line is considered: a stream that finished properly but brought only
  // white space still fails.
  if (trim(summary.text).empty()) {
    return close_with("no_visible_content|stream completed without visible delta text",
                      mlx_error_code::kNoVisibleContent);
  }
  if (summary.got_done) {
    // Sent before the child is reaped, so the listener does not wait for an exit that may take up
    // to kExitAfterAnswer.
    sink(final_stream_event(summary.text, prompt_estimate, input.max_tokens, started, summary.first_delta,
                            summary.finish));
    reap_after_answer(child);
    return std::move(summary.text);
  }
  // Without its done line the answer counts only when the child ends well.
  const auto left = std::chrono::duration_cast<milliseconds>(hard_deadline - Clock::now());
  // The wait is the shorter of the time left and the read time-out, and not below zero: with 20 ms
  // overrun it only looks whether the child has exited.
  auto status = child.wait_for(std::max(milliseconds(0), std::min(left, ipc_read_timeout())));
  if (!status) {
    // No status has two causes. Past the hard deadline it is the hard time-out; otherwise the read
    // time-out ran out first, and the child is stopped and judged by the status that gives.
    if (Clock::now() >= hard_deadline) return hard_timeout();
    status = child.terminate();
  }
  if (!status->success()) {
    const auto err = std::string(trim(child.stderr_text(milliseconds(2000))));
    // The child's own stderr text is preferred; the exit code is told only when stderr is empty.
    return close_with(err.empty() ? "Python 退出码 " + render_exit_code(*status) : err, mlx_error_code::kPythonExit);
  }
  sink(final_stream_event(summary.text, prompt_estimate, input.max_tokens, started, summary.first_delta,
                          summary.finish));
  return std::move(summary.text);
}

// Streams bare text to on_text, with no events, no collected answer and no hard time-out. A string
// is the failure's text. nullopt means there is no error to tell, which covers a complete answer,
// a caller that went away and an on_text that returned false, so it does not prove the answer is
// whole.
std::optional<std::string> subprocess_delta_stream(const IpcChatInput& input,
                                                   const std::function<bool(const std::string&)>& on_text) {
  bool has_images = false;
  for (const auto& m : input.messages)
    if (m.files)
      for (const auto& f : *m.files) has_images = has_images || is_image_part(f);
  mlx_route_metrics().subprocess_stream_calls.fetch_add(1);
  NVX_LOG_DEBUG("mlx_route", "mlx delta stream route selected",
                {{"route", "subprocess_delta_stream"}, {"has_images", has_images}});
  const auto script = mlx_chat_script_path();
  if (!chat_script_exists(script)) return "未找到 MLX IPC 脚本: " + script + "（正式版不返回占位回复）";
  auto request = build_ipc_stream_request(input, resolve_effective_mlx_profile(input.model_id, input.model_path));
  if (!request.ok()) return request.error();
  const auto python = python_interpreter_path();
  // The first choice of the interpreter may take seconds: a caller gone by now gets no child.
  if (caller_gone(input.cancelled)) return std::nullopt;
  auto spawned = spawn_chat_child(python, script);
  if (!spawned.ok()) return spawned.error();
  auto& child = **spawned;
  const auto written = child.write_all(*request, ipc_connect_timeout());
  if (written.outcome == IoOutcome::TimedOut) return std::string("ipc_connect_timeout|stdin write timed out");
  if (written.outcome != IoOutcome::Ok) return written.error;
  child.close_stdin();
  // Until its first line (an empty one says the model is loaded) the child may be loading.
  bool loading = true;
  for (;;) {
    // Bounds one silent stretch, first with the longer-running load in mind and after the first
    // line with the read time-out.
    const auto bound = loading ? ipc_load_timeout() : ipc_read_timeout();
    const auto watched = read_line_watching(child, Clock::now() + bound, input.cancelled);
    if (watched.caller_gone) return std::nullopt;  // the child is stopped when it goes out of scope
    const auto& r = watched.read;
    if (r.outcome == IoOutcome::TimedOut) return std::string("ipc_read_timeout|stream read_line timed out");
    if (r.outcome == IoOutcome::Error) return r.error;
    if (r.outcome == IoOutcome::Eof) break;
    loading = false;
    const auto line = trim(r.line);
    if (line.empty()) continue;
    nlohmann::json parsed;
    try {
      parsed = parse_json_bounded(line);
    } catch (const std::exception& e) {
      return "IPC JSON 行解析失败: " + std::string(e.what()) + " | " + std::string(line);
    }
    auto meaning = interpret_stream_line(parsed, input.report.get());
    if (meaning.kind == IpcStreamLine::Kind::Error) {
      count_vlm_error_code(meaning.code);
      // Unlike the event stream, the worker's error goes back only as the return value; on_text is
      // not called for it.
      return coded_error(meaning.code, meaning.message);
    }
    if (meaning.kind == IpcStreamLine::Kind::Done) {
      // Gives the child its moment to exit by itself. Returning at once would leave it to be
      // stopped as it goes out of scope.
      reap_after_answer(child);
      return std::nullopt;
    }
    // Line kinds other than error, done and delta are passed over in silence.
    if (meaning.kind == IpcStreamLine::Kind::Delta && !on_text(meaning.delta)) return std::nullopt;
  }
  // Without its done line the answer counts only when the child ends well.
  const auto status = wait_after_output(child);
  // Text already passed to on_text is not taken back: a bad exit here returns an error after the
  // caller has seen part of the answer.
  if (status.success()) return std::nullopt;
  const auto err = std::string(trim(child.stderr_text(milliseconds(2000))));
  return err.empty() ? "Python 退出码 " + render_exit_code(status) : err;
}

}  // namespace norvix
