// Per-request rules of the chat and completion routes that need no server
// state: reply language, the Chinese reply instruction, time-out settings
// (the whole-request limit, chat_timeout_secs, is the worker layer's and comes
// with ipc_settings.h), retry classification and the mapping of inference
// errors to HTTP errors.
// Pure functions of their arguments and the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference/ipc_messages.h"
#include "inference/ipc_settings.h"
#include "server/error_response.h"

namespace norvix {

inline constexpr std::string_view kZhReplyInstruction =
    "请仅使用简体中文回复。不要输出英文提示语、系统指令文本或“思考过程/指令标签”等内容。先内部思考，再直接输出最终答案正文。";

// The headers the language decision reads (nullopt when absent).
struct UiLanguageHeaders {
  std::optional<std::string> x_ui_lang;
  std::optional<std::string> x_vesmar_ui_lang;
  std::optional<std::string> accept_language;
};

// Whether replies are asked for in Chinese: VESMAR_HTTP_FORCE_ZH when set
// to 0/false or 1/true; else X-UI-Lang (or X-Vesmar-UI-Lang) when it starts
// with "en" or "zh"; else the first of English and Chinese in Accept-Language's
// preference order (weights, then order; blanks around entries and
// parameters allowed); else Chinese.
bool ui_language_is_zh(const UiLanguageHeaders& headers);
void inject_zh_system_prompt(std::vector<IpcChatMessage>& messages);

std::uint32_t timeout_retry_max_retries();
std::uint64_t timeout_retry_initial_backoff_ms();
std::uint64_t timeout_retry_max_backoff_ms();

// max_tokens clamped to 64..8192.
std::uint32_t clamp_chat_token_limit(std::uint32_t max_tokens);

bool is_timeout_like_error(std::string_view error);
// Whether the non-streamed attempt loop tries again after this failure: a
// time-out-like failure, except a worker's read time-out (a silence past its
// bound is answered, never run again).
bool retried_after_failure(std::string_view error);
// The answer to a failed inference by its text: the worker's codes, queue and
// memory refusals, a time-out (504, coded by the text's own time-out code),
// else 400 "Inference failed: ..." with the text's own code (a plain message:
// "inference_error"). Every answer carries a code.
ErrorDetail map_inference_error(std::string_view error);

ErrorDetail messages_error(std::string message, std::string param, std::string code);
ErrorDetail queue_full_error();
ErrorDetail queue_wait_timeout_error(std::uint64_t wait_ms);
ErrorDetail memory_budget_error();
ErrorDetail wall_clock_timeout_error(std::uint64_t secs);
ErrorDetail rate_limit_exceeded_error();

// "chatcmpl-" / "cmpl-" style ids: a prefix and 32 lower-case hex digits of a v4 UUID.
std::string random_completion_id(std::string_view prefix);

}  // namespace norvix
