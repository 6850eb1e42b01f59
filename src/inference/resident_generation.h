// Generation on the resident worker: the generate line, the blocking
// generate, the event stream (GUI, command line), the delta exchange (HTTP
// streaming) and the batch exchange.
//
// Each exchange takes the slot in its turn with a worker holding the
// requested model (started, or switched from another model's, in that turn),
// holds it to the end of the answer, shuts the worker
// down before releasing the slot when the exchange broke after its line was
// written, and then does the failure accounting once. A caller that leaves
// (or whose wall clock runs out) has its exchange cancelled inside the
// worker, which stays loaded unless it does not answer the cancel within its
// bound. Blocking; any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "inference/chat_stream_event.h"
#include "inference/ipc_messages.h"
#include "inference/ipc_settings.h"
#include "inference/resident_worker.h"

namespace norvix {

// The generate line as a JSON map (members alphabetical, unset ones null,
// `stop` removed when empty). The error is the serializer's message.
Result<nlohmann::json, std::string> resident_generate_line(const IpcChatInput& input, bool stream);

// A wait for the slot on the blocking road: until the input's deadline, or
// its slot-wait bound from now when that ends first; with its cancellation
// and its tally of the time waited.
SlotWait blocking_slot_wait(const IpcChatInput& input);

Result<std::string, std::string> resident_generate(const IpcChatInput& input);

struct ResidentStreamFailure {
  std::string error;
  bool hard_timeout = false;  // the overall deadline passed; no event was sent for it
  // The worker that answered, when the exchange left it running in the slot.
  std::optional<std::uint64_t> live_worker;
  // No worker was asked anything: the wait for the slot ended first, or no
  // worker could be started for the model (`start_failed`, already
  // accounted; a per-request child may answer instead).
  bool never_reached = false;
  bool start_failed = false;
};

// Streams the answer as events; sends the closing event for a stream without
// its done line or without visible text, and the final event on success.
// When `hard_deadline` passes while the worker answers, `at_hard_deadline`
// (when given) runs at once, before the exchange is ended in the worker.
Result<std::string, ResidentStreamFailure> resident_chat_stream(const IpcChatInput& input, const ChatEventSink& sink,
                                                                std::uint32_t prompt_estimate, SteadyInstant started,
                                                                std::optional<SteadyInstant> hard_deadline,
                                                                const std::function<void()>& at_hard_deadline = {});

// One item of a delta stream: a piece of text, or an error text (the last item).
struct DeltaItem {
  bool is_error = false;
  std::string text;
};
// Returns false when the consumer went away; that ends the exchange, as does
// the input's cancellation, noticed within kCancelCheck while the worker is
// silent. A departure is never accounted as a worker failure.
using DeltaSink = std::function<bool(const DeltaItem&)>;

// The resident half of the HTTP delta stream. Returns the error text when it
// ended with an error item (already delivered), nullopt on a normal end.
std::optional<std::string> resident_delta_exchange(const IpcChatInput& input, const DeltaSink& sink);

struct ResidentBatchItem {
  std::string id;
  std::vector<IpcChatMessage> messages;
  std::uint32_t max_tokens = 256;
  std::optional<float> temperature;
  std::optional<float> top_p;
  // Set when this row's caller has gone (may be null): the worker drops the
  // row at its next step and answers it empty.
  std::shared_ptr<std::atomic<bool>> cancelled;
};

struct ResidentBatchRequest {
  std::vector<ResidentBatchItem> items;
  std::optional<std::string> ui_lang;
  IpcGenerationOptions options;
  std::optional<std::string> model_path;
  std::optional<std::string> model_id;
  std::vector<IpcChatMessage> shared_prefix_messages;
  // When the whole exchange must have ended (its callers' wall clock).
  std::optional<SteadyInstant> deadline;
  // Set when its callers have all gone (may be null); the program's stop sets
  // it too. The exchange then ends: its rows are cancelled in the worker,
  // which stays loaded when it answers within its bound (at the stop it is
  // shut down at once). The deadline ends it the same way.
  std::shared_ptr<std::atomic<bool>> cancelled;
  // The ticket of the work its items belong to (see IpcChatInput::work).
  WorkTicket work;
};

struct ResidentBatchResult {
  std::string id;
  std::string text;
  IpcGenerationReport report;
};

// The answer of one batch exchange: a row per item, in item order, and the
// worker's statistics of the whole batch as compact JSON text, when it gave
// them (an object).
struct ResidentBatchReply {
  std::vector<ResidentBatchResult> results;
  std::optional<std::string> batch_stats;
};

// The batch_generate line (a JSON map).
Result<nlohmann::json, std::string> resident_batch_line(const ResidentBatchRequest& request);
// Sends the batch line to the resident worker (which must hold the model)
// and returns each item's text in item order. A row whose caller left before
// the line goes is not sent; while it waits, rows whose callers left are
// cancelled in the worker within kCancelCheck (a cancel_rows line naming the
// batch and the rows). Either way they come back empty.
Result<ResidentBatchReply, std::string> resident_batch_generate(const ResidentBatchRequest& request);

}  // namespace norvix
