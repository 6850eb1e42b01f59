// The inference backends behind the chat and completion routes.
//
// Handlers build one `BackendChatRequest` and hand it to the current
// `InferenceBackend`: "legacy" runs it through the in-process MLX chat router
// (resident worker, per-request child as fallback), "official" proxies it to a
// local model server. Backends are shared by std::shared_ptr and may serve any
// number of calls at once; serialising work on the resident worker is the
// worker layer's job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "inference/ipc_messages.h"

namespace norvix {

struct InferenceBackends;

// Usage reported by an upstream stream or a worker, written by the backend
// and read once by the streaming route after the last delta.
struct StreamUsageCell {
  std::mutex mu;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> usage;  // prompt, completion
  std::optional<std::string> finish_reason;                      // "stop" or "length"
};

struct BackendChatRequest {
  IpcGenerationOptions options;
  std::vector<IpcChatMessage> messages;
  std::optional<std::vector<nlohmann::json>> raw_messages;
  std::optional<std::string> model_path;
  std::optional<std::string> model_id;
  std::shared_ptr<StreamUsageCell> stream_usage;
  std::uint32_t max_tokens = 1024;
  bool vision = false;
  // What the work done for this request keeps until that work has ended,
  // even after its caller left: the caller's admission permit. May be null.
  std::shared_ptr<void> held;
  // The ticket the request took when it was accepted; its exchanges are
  // entered with it.
  WorkTicket work;
};

struct BackendChatReply {
  std::string text;
  std::uint32_t prompt_tokens = 0;  // 0: not reported
  std::uint32_t completion_tokens = 0;
  std::optional<std::string> finish_reason;  // unset: not reported ("stop")
};

// The reply of a worker that may have reported its own counts and finish
// reason; the completion count falls back to an estimate from the text.
BackendChatReply reply_with_report(std::string text, const IpcGenerationReport& report);

// One item of a text delta stream: a non-empty piece of the reply, or an
// error text (the last item the consumer needs to read).
struct TextDelta {
  bool is_error = false;
  std::string text;
};

// The next item of a delta stream, or the keep-alive moment when it came
// first. An item ready in the same turn as the keep-alive is never lost.
struct NextDelta {
  bool keep_alive = false;
  std::optional<TextDelta> item;  // nullopt with keep_alive false: the stream ended
};

// An asynchronous sequence of deltas. next() answers nullopt at the end.
// Destroying the stream before its end stops the work behind it.
class TextDeltaStream {
 public:
  virtual ~TextDeltaStream() = default;
  virtual boost::asio::awaitable<std::optional<TextDelta>> next() = 0;
  // next(), or the keep-alive moment when it comes first. The default races
  // next() against a timer; a stream that can wake itself overrides it.
  virtual boost::asio::awaitable<NextDelta> next_or_keep_alive(std::chrono::steady_clock::time_point keep_alive_at);
};

class InferenceBackend {
 public:
  virtual ~InferenceBackend() = default;
  virtual boost::asio::awaitable<Result<BackendChatReply, std::string>> chat(BackendChatRequest request) = 0;
  // Returns at once; no work happens before the first next().
  virtual std::unique_ptr<TextDeltaStream> chat_stream(BackendChatRequest request) = 0;
  virtual boost::asio::awaitable<Status<std::string>> ensure_ready() = 0;
  virtual std::string_view name() const = 0;
};

// The worker's input built from a backend request (no further text, no UI language).
IpcChatInput ipc_input_from(const BackendChatRequest& request);

// The in-process MLX backend: the blocking chat router on the long pool.
// A cancelled chat() (its coroutine's cancellation slot) ends at once and
// cancels the router call behind it, which then stops its worker exchange.
class LegacyMlxBackend final : public InferenceBackend {
 public:
  boost::asio::awaitable<Result<BackendChatReply, std::string>> chat(BackendChatRequest request) override;
  std::unique_ptr<TextDeltaStream> chat_stream(BackendChatRequest request) override;
  boost::asio::awaitable<Status<std::string>> ensure_ready() override;
  std::string_view name() const override { return "legacy"; }
};

// A blocking producer run on the long pool, feeding a delta stream. The
// producer calls `sink` for each item; `sink` answers false once the consumer
// has gone, and the producer should then stop. `cancelled`, when given, is set
// as soon as the stream is dropped, for producers that can look at it while
// they wait for their source.
using DeltaProducer = std::function<void(const std::function<bool(TextDelta)>& sink)>;
std::unique_ptr<TextDeltaStream> make_blocking_delta_stream(DeltaProducer producer,
                                                            std::shared_ptr<std::atomic<bool>> cancelled = {});

// The legacy and official backends and the current choice.
std::shared_ptr<InferenceBackend> legacy_backend();
std::shared_ptr<InferenceBackend> current_backend(const InferenceBackends& backends);

// The health check of the official text (or vision) server, as a boolean.
boost::asio::awaitable<bool> official_server_healthy(const InferenceBackends& backends, bool vision);

}  // namespace norvix
