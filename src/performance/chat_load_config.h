// The configuration of one chat load test, its reader, and the request
// messages it produces: the user message of request number n and its input
// size. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"
#include "inference/ipc_messages.h"

namespace norvix {

// Bounds that keep one run's threads and samples within reason.
inline constexpr std::uint64_t kMaxLoadConcurrency = 64;
inline constexpr std::uint64_t kMaxLoadRequests = 100000;
// Bounds on the simulated backend's waits, so that no simulated request waits
// longer than a real one may: each wait, the chunks, and one request in all.
inline constexpr std::uint64_t kMaxSimulatedWaitMs = 60000;
inline constexpr std::uint64_t kMaxSimulatedChunks = 10000;
inline constexpr std::uint64_t kMaxSimulatedRequestMs = 600000;

struct ChatLoadConfig {
  std::uint64_t concurrency = 1;  // 0 counts as 1
  std::uint64_t total_requests = 0;
  std::uint64_t warmup = 0;
  std::uint32_t max_tokens = 0;
  std::string user_prompt;
  std::optional<std::string> model_path;
  std::vector<std::string> image_data_urls;
  bool use_stream = false;
  IpcGenerationOptions generation;
};

// What the simulated backend waits and reports.
struct SimulatedChatBackend {
  std::uint64_t ttft_ms = 0;
  std::uint64_t per_chunk_ms = 0;
  std::uint64_t chunks = 0;
  std::uint64_t output_bytes = 0;
};

// A camelCase object, or an array of the nine values in order. Missing
// required members, wrong types and negative numbers are refused with the
// reader's message (AppError::InvalidArgument), as are values over the bounds
// above, naming the bound.
Result<ChatLoadConfig> parse_chat_load_config(const nlohmann::json& value);
Result<SimulatedChatBackend> parse_simulated_chat_backend(const nlohmann::json& value);

// The bounds alone, for callers that build a configuration themselves.
Status<> check_chat_load_bounds(const ChatLoadConfig& config);

// `modelPath` when present (even empty), else a non-empty VESMAR_MODEL_PATH.
std::optional<std::string> load_test_model_path(const ChatLoadConfig& config);

// The one user message of request number n: the prompt, with " [seq=n]" when
// the run sends more than one request, and the configured images.
std::vector<IpcChatMessage> chat_message_to_ipc(const ChatLoadConfig& config, std::uint64_t n);
// Byte length of the contents plus the base64 texts of their attachments.
std::uint64_t ipc_messages_input_bytes(const std::vector<IpcChatMessage>& messages);

}  // namespace norvix
