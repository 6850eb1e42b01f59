// Streamed requests that share the resident worker's generation batch.
//
// Concurrent streamed requests for the loaded model ride one session: the
// session holds the worker slot while any of them runs, writes each request
// line tagged with its own id, and one reader on an Asio stream descriptor
// routes the tagged answer lines to their streams. A request joins the
// running session at once (the worker adds it to its batch between two
// steps) and leaves it at its terminal line. When the last stream has ended
// the session releases the slot.
//
// A stream dropped before its end sends a cancel line and stays registered
// until the worker answers its terminal line; a worker that does not answer
// within kCancelAnswerBound (or the read time-out when shorter), the bound of
// every road, or whose output breaks, is shut down and every stream still on
// it ends with the error. A departure is never accounted as
// a worker failure. All functions are safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "inference/ipc_messages.h"

namespace norvix {

// What a batched stream hands its consumer at one wake-up.
struct BatchedDeltas {
  std::string text;  // every piece that arrived since the last take, joined
  bool keep_alive = false;  // the keep-alive moment came first; no text
  bool ended = false;       // nothing follows `text`
  std::optional<std::string> error;  // set when the stream ended with an error
};

struct StreamState;
struct StreamSession;

// One request riding the session. Destroying it before its end cancels it.
class BatchedStream {
 public:
  BatchedStream(std::shared_ptr<StreamSession> session, std::shared_ptr<StreamState> state, std::string rid);
  ~BatchedStream();
  BatchedStream(const BatchedStream&) = delete;
  BatchedStream& operator=(const BatchedStream&) = delete;

  // Waits for text, the end, or the keep-alive moment `keep_alive_at`. The
  // keep-alive timer is armed once per distinct moment, not per call.
  boost::asio::awaitable<BatchedDeltas> next(std::chrono::steady_clock::time_point keep_alive_at);

 private:
  std::shared_ptr<StreamSession> session_;
  std::shared_ptr<StreamState> state_;
  std::string rid_;
  struct KeepAlive;
  std::unique_ptr<KeepAlive> keep_alive_;
};

// True when the request can ride the batch: the resident worker is usable
// for it, it carries no image unless the worker loads its model with the
// "vlm" profile, and its generation settings are per request (no seed, no
// KV-cache settings).
bool batchable_stream(const IpcChatInput& input);

// Opens the request on the session for its model, starting one when none
// runs (the worker is started and the slot taken on `blocking`). `io` runs the
// output reader and the timers. Never fails here: a failure arrives as the
// stream's error.
std::unique_ptr<BatchedStream> open_batched_stream(const IpcChatInput& input, boost::asio::any_io_executor io,
                                                   boost::asio::any_io_executor blocking);

// Streams registered on the current session (starting or running).
std::size_t batched_stream_count();

}  // namespace norvix
