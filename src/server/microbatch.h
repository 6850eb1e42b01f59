// Non-stream micro-batching of legacy chat requests.
//
// Qualifying non-streamed requests for the same model are collected for a
// few milliseconds by one process-wide dispatcher task and sent to the
// resident worker as one batch; every caller gets its own reply. A batch of
// one runs through the ordinary chat router. Submission is safe from any
// connection task; the dispatcher starts with the first submission and runs
// until the program's stop of worker exchanges (worker_exchanges.h), which
// cancels the batch it runs; later submissions are refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "server/inference_backend.h"

namespace norvix {

// VESMAR_LEGACY_NONSTREAM_MICROBATCH: off only for "0" or "false" (any case), not trimmed.
bool legacy_microbatch_enabled();
// VESMAR_LEGACY_NONSTREAM_MICROBATCH_MAX_SIZE (default 4, clamped to 2..16).
std::size_t legacy_microbatch_max_size();
// VESMAR_LEGACY_NONSTREAM_MICROBATCH_WAIT_MS (default 20; 0 gives 1; at most 100).
std::chrono::milliseconds legacy_microbatch_wait();

// The submission rule: switch on, no images, resident worker usable and its
// script present, a model path, messages, no stop texts, no logit bias, no penalties.
bool qualifies_for_microbatch(const BackendChatRequest& request);

// "<trimmed model path>|<model id or empty>".
std::string microbatch_key(const BackendChatRequest& request);

// Submits one job and waits for its result until `deadline` (the chat time-out):
// the reply (its prompt_tokens is `prompt_tokens`) or an error text, including
// "legacy microbatch result timeout" and "legacy microbatch channel closed".
// A wait that ends without the result (the time-out, or the caller's
// coroutine cancelled: its client went away) is the caller's departure: a
// job not yet started leaves the queue and lets go of `request.held` at
// once; a started batch of one ends its exchange in the worker and keeps
// `request.held` until that has ended; a row of a larger batch stops in the
// worker (the whole batch is cancelled there when every caller of it left,
// the worker kept when it answers) and lets go of `request.held` at once.
// So the queue is never longer than what the callers' admission allows.
boost::asio::awaitable<Result<BackendChatReply, std::string>> submit_legacy_microbatch(
    BackendChatRequest request, std::uint32_t prompt_tokens, std::chrono::steady_clock::time_point deadline);

}  // namespace norvix
