/*
 * Settles the small decisions around a chat request: which language to reply in, how often and how
 * fast to retry, and how a failure is worded for the client. Language runs from the environment to
 * the headers to a default, and the first source that gives a usable answer wins. Failures travel
 * as plain text, often "code|message", and map_inference_error sorts them by an ordered list of
 * substring tests into the ErrorDetail builders above it. Nothing is cached between calls:
 * environment settings are read again each time, and an unusable value falls back to a default.
 */
#include "auth/api_error.h"
#include "server/chat_rules.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/text.h"
#include "inference/ipc_errors.h"

namespace norvix {
namespace {

// A variable that is set but empty comes back as an empty string, not nullopt. The value is copied
// because the environment's own buffer may change later.
std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Tab passes and so does an empty string; other control bytes, DEL and bytes from 0x80 up fail. A
// header that fails is passed over by the language decision, which then tries its next source.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7F) || u == '\t';
  });
}

// The code an inference failure is answered with: the text's own code when it
// leads with one (lower-case letters, digits and underscores before the first
// vertical bar), else "inference_error".
std::string inference_failure_code(std::string_view text) {
  const auto code = error_code_of(text);
  // The empty test is needed because all_of is true for an empty range, which would let an empty
  // code through.
  const bool plain = !code.empty() && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  return plain ? std::string(code) : std::string("inference_error");
}

// The weight of one Accept-Language entry's parameters ("q=0.8"; 1 when
// absent; 0 when malformed, so the entry counts as not wanted).
double accept_weight(std::string_view params) {
  // Parameters other than q are skipped, so "level=1;q=0.5" gives 0.5. If q is repeated, the last
  // well-formed one counts, but a malformed one ends the scan with 0.
  double q = 1.0;
  while (!params.empty()) {
    const auto semi = params.find(';');
    const auto param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || ascii_lower(trim(param.substr(0, eq))) != "q") continue;
    const auto value = trim(param.substr(eq + 1));
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
    // The whole value must be a number, so "0.8x" and an empty value both give 0. The range test
    // is written negated so that NaN, which from_chars can parse, fails it too.
    if (ec != std::errc() || end != value.data() + value.size() || !(q >= 0.0 && q <= 1.0)) return 0.0;
  }
  return q;
}

// From an Accept-Language list: whether Chinese comes before English in the
// client's preference (weight, then order); nullopt when it names neither.
std::optional<bool> accept_language_prefers_zh(std::string_view header) {
  // One pass keeps the best weight seen so far. "en;q=0.8, zh-CN" first takes English at 0.8, then
  // Chinese at 1.0, and returns true.
  std::optional<bool> zh;
  double best = 0.0;
  while (!header.empty()) {
    const auto comma = header.find(',');
    const auto entry = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const auto semi = entry.find(';');
    const std::string tag = ascii_lower(trim(entry.substr(0, semi)));
    const double q = semi == std::string_view::npos ? 1.0 : accept_weight(entry.substr(semi + 1));
    const bool en = tag == "en" || tag.starts_with("en-") || tag.starts_with("en_");
    const bool chinese = tag == "zh" || tag.starts_with("zh-") || tag.starts_with("zh_");
    // The strict comparison lets the earlier entry win a tie, so "en, zh" gives English. As best
    // starts at 0, an entry with q=0 is never chosen.
    if ((en || chinese) && q > best) {
      best = q;
      zh = chinese;
    }
  }
  return zh;
}

}  // namespace

// Each source either returns an answer or falls through to the next. A forced value other than the
// four accepted words has no effect, and a UI language such as "fr" leaves the choice to
// Accept-Language.
bool ui_language_is_zh(const UiLanguageHeaders& h) {
  if (auto force = env_raw("VESMAR_HTTP_FORCE_ZH")) {
    const std::string v = ascii_lower(trim(*force));
    if (v == "0" || v == "false") return false;
    if (v == "1" || v == "true") return true;
  }
  // X-UI-Lang hides X-Vesmar-UI-Lang whenever it is present, even if its value turns out to be
  // unusable.
  const auto& ui = h.x_ui_lang ? h.x_ui_lang : h.x_vesmar_ui_lang;
  if (ui && visible_ascii(*ui)) {
    const std::string v = ascii_lower(trim(*ui));
    if (v.starts_with("en")) return false;
    if (v.starts_with("zh")) return true;
  }
  if (h.accept_language && visible_ascii(*h.accept_language)) {
    if (auto zh = accept_language_prefers_zh(*h.accept_language)) return *zh;
  }
  return true;
}

// Only the first message is looked at. An existing system prompt is kept after the instruction and
// a blank line, so the list does not gain a second system message at its head; otherwise a new one
// is inserted and the others move back by one. Each call adds the instruction again, so call it
// once per request.
void inject_zh_system_prompt(std::vector<IpcChatMessage>& messages) {
  if (!messages.empty() && ascii_lower(messages.front().role) == "system") {
    messages.front().content = std::string(kZhReplyInstruction) + "\n\n" + messages.front().content;
    return;
  }
  messages.insert(messages.begin(), IpcChatMessage{"system", std::string(kZhReplyInstruction), std::nullopt});
}

// Unset, unparsable or beyond 32 bits gives 1; other values are capped at 2. So "0" turns retries
// off and "7" gives 2.
std::uint32_t timeout_retry_max_retries() {
  auto v = env_raw("VESMAR_TIMEOUT_RETRY_MAX_RETRIES");
  auto n = v ? parse_u64(*v) : std::nullopt;
  if (!n || *n > UINT32_MAX) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, 2));
}

// Defaults to 150 ms and is held within 20 to 5000, so a setting of 0 still waits 20 ms.
std::uint64_t timeout_retry_initial_backoff_ms() {
  auto v = env_raw("VESMAR_TIMEOUT_RETRY_INITIAL_BACKOFF_MS");
  auto n = v ? parse_u64(*v) : std::nullopt;
  return std::clamp<std::uint64_t>(n.value_or(150), 20, 5000);
}

// Defaults to 1000 ms, held within 50 to 10000.
std::uint64_t timeout_retry_max_backoff_ms() {
  auto v = env_raw("VESMAR_TIMEOUT_RETRY_MAX_BACKOFF_MS");
  auto n = v ? parse_u64(*v) : std::nullopt;
  return std::clamp<std::uint64_t>(n.value_or(1000), 50, 10000);
}

// The lower bound applies to zero as well: 0 becomes 64, and 100000 becomes 8192.
std::uint32_t clamp_chat_token_limit(std::uint32_t max_tokens) {
  return std::clamp<std::uint32_t>(max_tokens, 64, 8192);
}

// Matches by wording in any letter case, so it recognises both a code such as "worker_timeout" and
// prose such as "Read timed out".
bool is_timeout_like_error(std::string_view error) {
  const std::string l = ascii_lower(error);
  return l.find("timeout") != std::string::npos || l.find("timed out") != std::string::npos;
}

// The read time-out also reads as a time-out, so it has to be excluded by its code.
bool retried_after_failure(std::string_view error) {
  return is_timeout_like_error(error) && error_code_of(error) != mlx_error_code::kIpcReadTimeout;
}

// The type is fixed to "invalid_request_error"; callers choose only the message, the parameter and
// the code.
ErrorDetail messages_error(std::string message, std::string param, std::string code) {
  return ErrorDetail{std::move(message), "invalid_request_error", std::move(param), std::move(code)};
}

ErrorDetail queue_full_error() {
  return ErrorDetail{
             "Inference queue is full: raise OLLAMA_NUM_PARALLEL / VESMAR_NUM_PARALLEL or OLLAMA_MAX_QUEUE / "
             "VESMAR_MAX_QUEUE, or retry later. / 推理队列已满：可提高并行数或队列上限环境变量后重试。",
             "service_unavailable", std::nullopt, "queue_full"};
}

// Shares its type with queue_full_error; the code is what tells a client that the request did
// queue but waited too long.
ErrorDetail queue_wait_timeout_error(std::uint64_t wait_ms) {
  const std::string ms = std::to_string(wait_ms);
  return ErrorDetail{"Inference queue wait exceeded " + ms +
                               "ms before execution slot became available. Retry with lower concurrency or "
                               "shorter outputs. / 推理请求在队列中等待超过 " +
                               ms + "ms，请降低并发或缩短输出后重试。",
                           "service_unavailable", std::nullopt, "queue_wait_timeout"};
}

// A request over the whole memory budget never fits, however long it waits:
// the client's to change (400), as admission answers it.
ErrorDetail memory_budget_error() {
  return ErrorDetail{
             "Request exceeds inference memory budget. Reduce prompt/max_tokens or lower concurrency. / "
             "请求估算内存超过推理预算，请降低上下文或 max_tokens，或降低并发后重试。",
             "invalid_request_error", std::nullopt, "memory_budget_exceeded"};
}

ErrorDetail wall_clock_timeout_error(std::uint64_t secs) {
  const std::string s = std::to_string(secs);
  return ErrorDetail{"Inference exceeded wall-clock limit of " + s +
                               "s (set VESMAR_CHAT_TIMEOUT_SECS). / 推理超过墙钟上限 " + s +
                               " 秒，可通过环境变量 VESMAR_CHAT_TIMEOUT_SECS 调整。",
                           "timeout", std::nullopt, "inference_timeout"};
}

ErrorDetail rate_limit_exceeded_error() {
  return ErrorDetail{"Rate limit exceeded", "rate_limit_error", std::nullopt, "rate_limit_exceeded"};
}

// The first match wins, so the order is part of the behaviour: a text holding both "not found" and
// "timeout" is answered as model_not_found. Tests through has() ignore case and match anywhere,
// while the starts_with tests need the exact code at the front. A new specific case belongs above
// the broader ones.
ErrorDetail map_inference_error(std::string_view error) {
  const std::string text(error);
  const std::string l = ascii_lower(error);
  auto has = [&](std::string_view s) { return l.find(s) != std::string::npos; };
  if (has("missing_mlx_vlm") || has("no module named")) {
    return messages_error("mlx-vlm is required for multimodal requests: " + text, "messages", "missing_mlx_vlm");
  }
  if (has("mlx_vlm_runtime")) return messages_error("VLM inference failed: " + text, "messages", "mlx_vlm_runtime");
  if (has("worker_no_vlm")) {
    return messages_error("Current worker does not support image inputs", "messages", "worker_no_vlm");
  }
  // The worker refused the request's logit_bias: the message is its own.
  if (constexpr std::string_view code = "invalid_logit_bias|"; has(code)) {
    // The offset is found in the lowered copy but cuts the original, so the message keeps its
    // letter case. This relies on lowering not changing the length.
    return ErrorDetail{text.substr(l.find(code) + code.size()), "invalid_request_error", "logit_bias",
                       "invalid_logit_bias"};
  }
  // An exchange the program's stop refused or cut: the answer of a stopping server.
  if (text.starts_with("server_shutting_down|")) {
    return ErrorDetail{"Server is shutting down", "service_unavailable", std::nullopt, "server_shutting_down"};
  }
  // The model was unloaded while the request waited for it: as for a model never loaded.
  if (text.starts_with("model_not_loaded|")) {
    return ErrorDetail{text.substr(text.find('|') + 1), "invalid_request_error", "model", "model_not_loaded"};
  }
  if (has("queue full")) return queue_full_error();
  if (has("memory budget")) return memory_budget_error();
  if (has("rate limit")) return rate_limit_exceeded_error();
  if (has("not found") || has("model_not_found")) return messages_error(text, "model", "model_not_found");
  // A worker that did not answer in time is the server's failure, worth a retry (504).
  if (is_timeout_like_error(text)) {
    const auto bar = text.find('|');
    // The text's own code is used only if the code itself reads as a time-out. "worker_timeout|no
    // reply" keeps "worker_timeout", while "worker_failed|read timed out" gets
    // "inference_timeout".
    const bool coded = bar != std::string::npos && bar > 0 && is_timeout_like_error(text.substr(0, bar));
    return ErrorDetail{"Inference failed: " + text, "timeout", std::nullopt,
                       coded ? text.substr(0, bar) : std::string("inference_timeout")};
  }
  return ErrorDetail{"Inference failed: " + text, "inference_error", std::nullopt, inference_failure_code(text)};
}

std::string random_completion_id(std::string_view prefix) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  // Sets the UUID version and variant bits: a byte 6 of 0xAB becomes 0x4B, and a byte 8 of 0xFF
  // becomes 0xBF. The digits are written without hyphens.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace norvix
