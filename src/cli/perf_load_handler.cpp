/*
 * Turns the command's options into a bounded load configuration, runs the load test and prints its
 * report. Options are normalised first, then the path and the bounds are checked, so a refused
 * command sends no request. The report is printed before the failure count decides the status, so
 * a failed run still shows its details.
 */
#include "cli/perf_load_handler.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "cli/json_output.h"

namespace norvix::cli {
namespace {

constexpr const char* kTarget = "tarvel::cli::handler";
constexpr const char* kDefaultPrompt = "用一句话说明什么是机器学习。";
constexpr std::size_t kMaxPromptBytes = 8000;
constexpr std::uint32_t kMaxTokensCeiling = 8192;

}  // namespace

// When the text is too long, text[end] is the first byte to be dropped. While that byte is a
// continuation byte, the cut would split a character, so `end` moves back to the character's lead
// byte. With "a中" (1 + 3 bytes) and a limit of 2, `end` goes from 2 to 1 and "a" remains.
std::string_view utf8_cut_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

ChatLoadConfig perf_chat_load_config(const PerfChatLoad& c) {
  ChatLoadConfig config;
  const std::string path = c.model_path.value_or("");
  config.model_path = std::string(trim(path));
  // `prompt` is a view into this string, so the string has to be a named local that outlives it.
  const std::string raw_prompt = c.prompt.value_or("");
  const std::string_view prompt = trim(raw_prompt);
  // A prompt of blanks counts as none and gets the default. The limit is in bytes: a long text of
  // three-byte characters keeps 2666 of them, 7998 bytes.
  config.user_prompt = prompt.empty() ? kDefaultPrompt : std::string(utf8_cut_bytes(prompt, kMaxPromptBytes));
  config.concurrency = std::max<std::uint64_t>(c.concurrency, 1);
  config.total_requests = std::max<std::uint64_t>(c.total_requests, 1);
  config.warmup = c.warmup;
  // Out-of-range values are adjusted, not refused: 0 becomes 1 and 9000 becomes 8192.
  config.max_tokens = std::clamp<std::uint32_t>(c.max_tokens, 1, kMaxTokensCeiling);
  config.use_stream = !c.no_stream;
  return config;
}

Status<std::string> run_perf_chat_load_command(const PerfChatLoad& command, bool verbose, std::ostream& out,
                                               const ChatRequestRunner& runner) {
  const ChatLoadConfig config = perf_chat_load_config(command);
  // perf_chat_load_config sets the path in each case, empty when none was given, so the optional
  // can be dereferenced here and below.
  if (config.model_path->empty())
    return Err{std::string("请指定模型路径：--model-path <目录或HF id> 或设置环境变量 VESMAR_MODEL_PATH")};
  if (auto bounds = check_chat_load_bounds(config); !bounds) return Err{bounds.error().to_string()};
  if (verbose) {
    NVX_LOG_INFO(kTarget, "MLX perf: concurrency=" + std::to_string(config.concurrency) +
                              " total=" + std::to_string(config.total_requests) +
                              " warmup=" + std::to_string(config.warmup) +
                              " max_tokens=" + std::to_string(config.max_tokens) +
                              " stream=" + (config.use_stream ? "true" : "false") + " path=" + *config.model_path);
  }
  // Flushed because run_chat_load returns only with the finished report; otherwise this line could
  // sit in the buffer during the run.
  out << "开始真实 MLX 压测（预热 " << config.warmup << " 次 + 正式 " << config.total_requests << " 次，并发 "
      << config.concurrency << "）…\n"
      << std::flush;
  const ChatLoadReport report = run_chat_load(config, runner, {});
  if (command.json) {
    print_json(out, chat_load_report_json(report));
  } else {
    chat_load_report_text(report, out);
    out << "\n";
  }
  if (report.failed_requests > 0)
    return Err{"压测结束：" + std::to_string(report.failed_requests) + " 个请求失败（见上文 samples 或 JSON error 字段）"};
  return {};
}

}  // namespace norvix::cli
