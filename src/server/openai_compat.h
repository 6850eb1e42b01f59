// Compatibility rules that turn an OpenAI chat request into what the local
// MLX runtime runs: tools and response formats stripped, injected or refused,
// only n = 1, logit_bias checked, content parts flattened to text plus image
// attachments, agent tool-call turns flattened into text.
//
// The two modes are read once per process; everything else works on the
// request's own data (and the model's config.json, for the vocabulary size)
// and is safe from any connection task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "inference/ipc_messages.h"
#include "server/chat_request.h"
#include "server/error_response.h"

namespace norvix {

enum class ToolsCompatMode { Reject, Strip, StripAndInject };
enum class ResponseFormatCompatMode { Strip, Reject };

std::string_view tools_compat_mode_name(ToolsCompatMode mode);

// From VESMAR_OPENAI_TOOLS / VESMAR_OPENAI_RESPONSE_FORMAT, read on first use.
ToolsCompatMode tools_compat_mode();
ResponseFormatCompatMode response_format_compat_mode();
// The parsing behind them, for any value (unset counts as empty).
ToolsCompatMode parse_tools_compat_mode(std::optional<std::string_view> value);
ResponseFormatCompatMode parse_response_format_compat_mode(std::optional<std::string_view> value);

// nullopt when the request passes (possibly changed in place).
std::optional<ErrorDetail> apply_tools_compat(ChatCompletionRequest& request, ToolsCompatMode mode);
std::optional<ErrorDetail> apply_response_format_compat(ChatCompletionRequest& request,
                                                        ResponseFormatCompatMode mode);
std::optional<ErrorDetail> check_n(const ChatCompletionRequest& request);
// `temperature` outside 0..2 or `top_p` outside 0..1: 400 naming the field.
std::optional<ErrorDetail> check_sampling_ranges(const SamplingFields& request);

inline constexpr std::size_t kMaxLogitBiasEntries = 1024;
// A request's logit_bias: at most kMaxLogitBiasEntries entries, keys decimal
// token ids, values finite; with `model_dir`, ids below the vocabulary size
// its config.json names and below its tokenizer.json's table (no check when
// it has neither). With `model_dir` it reads the model's files: blocking
// work, off the connection's thread.
std::optional<ErrorDetail> check_logit_bias(const std::optional<std::map<std::string, double>>& bias,
                                            const std::optional<std::string>& model_dir);

// VESMAR_HTTP_VLM, else the request header x-vesmar-http-vlm (nullopt when absent).
bool image_input_enabled(std::optional<std::string_view> vlm_header);

struct ConvertedMessages {
  std::vector<IpcChatMessage> messages;
  // OpenAI-style messages for the proxy backend (keys sorted).
  std::vector<nlohmann::json> raw_messages;
  std::uint64_t text_bytes = 0;
  std::uint64_t attachment_bytes = 0;
  bool has_images = false;
};

// The error side is the refusal the handler answers at once.
struct ConvertResult {
  std::optional<ConvertedMessages> converted;
  std::optional<ErrorDetail> error;
};
ConvertResult convert_messages(const std::vector<ChatMessage>& messages, bool image_input);

std::optional<std::vector<std::string>> stop_sequences(const std::optional<StopSequence>& stop);

// Cuts a text of more than 24000 bytes at a character boundary and marks it.
std::string truncate_compat_json(std::string text);

bool key_allows_model(const std::vector<std::string>& allowed_models, std::string_view model);
std::optional<std::string> model_id_unless_default(std::string_view model);

}  // namespace norvix
