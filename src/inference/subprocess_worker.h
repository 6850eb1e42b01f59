// The per-request worker: one Python child running mlx_ipc_chat.py for one
// chat request. It gets the whole request on standard input, then answers
// with one reply object (blocking call) or NDJSON lines (stream).
//
// Also the NDJSON stream reader shared with the resident worker.
//
// Each call owns its child; calls may run concurrently on any threads. Every
// call is blocking (async callers run it on the blocking pool). A call that
// ends early stops its child (SIGTERM, grace, SIGKILL) before returning.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "inference/chat_stream_event.h"
#include "inference/ipc_messages.h"
#include "platform/process.h"

namespace norvix {

inline constexpr std::size_t kIpcStdoutLimit = 64u * 1024u * 1024u;

// How often a reader waiting on a silent worker looks whether its caller is
// still there (IpcChatInput::cancelled).
inline constexpr std::chrono::milliseconds kCancelCheck{100};
// The error of a call that ended because its caller went away. Nobody reads
// it; it is never accounted as a worker failure.
inline constexpr const char* kCallerGone = "caller_gone|the caller went away";
// The error of a call that ran past its caller's deadline (the wall clock).
inline constexpr const char* kCallerDeadlinePassed = "ipc_read_timeout|caller deadline passed";

bool caller_gone(const std::shared_ptr<std::atomic<bool>>& cancelled);

// One line read by `deadline` in kCancelCheck slices. When the caller goes
// away first, `caller_gone` is set and the read is TimedOut.
struct WatchedLine {
  LineResult read;
  bool caller_gone = false;
};
WatchedLine read_line_watching(ChildProcess& child, SteadyInstant deadline,
                               const std::shared_ptr<std::atomic<bool>>& cancelled);

// "未找到 MLX IPC 脚本: {}（正式版不返回占位回复，请检查应用资源是否完整）".
std::string script_missing_error(const std::string& script);
bool chat_script_exists(const std::string& script);

// The blocking per-request call: the answer text or an inference error text.
// It ends by the input's deadline and within kCancelCheck of its cancellation
// (kCallerGone), stopping its child.
Result<std::string, std::string> subprocess_blocking_chat(const IpcChatInput& input);

struct NdjsonStreamSummary {
  std::string text;
  std::uint64_t line_count = 0;
  std::uint64_t delta_count = 0;
  std::uint64_t delta_chars = 0;
  bool got_done = false;
  StreamFinish finish;
  std::optional<SteadyInstant> first_delta;
};

struct NdjsonStreamFailure {
  std::string error;
  bool hard_timeout = false;       // the overall deadline passed (no text of its own)
  bool worker_error_line = false;  // the worker answered ok:false: the exchange itself completed
  bool consumer_gone = false;      // the sink refused an event: the consumer went away
};

// Reads NDJSON answer lines until a done line, an error line or the end of
// output; every line waits at most `read_timeout`, and the whole read ends at
// `hard_deadline` when given. With `load_timeout` (a child that loads its
// model first) the first line, empty or not, waits that long instead.
// Deltas go to the sink as they come. A set `cancelled` ends the read within
// kCancelCheck as a departure of the consumer.
Result<NdjsonStreamSummary, NdjsonStreamFailure> read_ipc_ndjson_stream(
    ChildProcess& child, const ChatEventSink& sink, std::chrono::milliseconds read_timeout,
    std::optional<SteadyInstant> hard_deadline = std::nullopt,
    std::optional<std::chrono::milliseconds> load_timeout = std::nullopt,
    const std::shared_ptr<std::atomic<bool>>& cancelled = {});

// The streamed per-request call under the hard time-out, sending events into
// the sink (final event on success, closing errors as the router specifies).
Result<std::string, std::string> subprocess_stream_with_hard_timeout(const IpcChatInput& input,
                                                                     const ChatEventSink& sink);

// The per-request half of the HTTP delta stream: calls `on_text` for each
// piece; returns the error text of the error item that ends it, if any.
// `on_text` returning false, or the input's cancellation (noticed within
// kCancelCheck even while the child is silent), ends the stream without an
// error and stops the child.
std::optional<std::string> subprocess_delta_stream(const IpcChatInput& input,
                                                   const std::function<bool(const std::string&)>& on_text);

// Renders an optional exit code as "Some(n)" or "None".
std::string render_exit_code(const ExitStatus& status);

}  // namespace norvix
