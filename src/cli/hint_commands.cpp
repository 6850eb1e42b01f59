/*
 * Answers commands whose features live in the desktop program or are not connected to the command
 * line, by writing fixed text with some of the parsed options echoed back. Each run_ function
 * takes its command, picks the text for the subcommand and returns nothing, so cli_handler reports
 * success after any of them. The functions share no state and touch no service, file or queue.
 */
#include "cli/hint_commands.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "cli/json_output.h"
#include "cli/overload.h"
#include "cli/table_text.h"

namespace norvix::cli {
namespace {

// Streams print a bool as 1 or 0 by default; the hints show words instead.
const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// With no precision argument, std::to_chars picks the fewest digits that still read back exactly,
// and the fixed format rules out an exponent: 2.5e-5 becomes "0.000025". Fixed form can be long,
// over 300 characters for the largest and smallest doubles, which is why the buffer holds 512. The
// std::to_string fallback would round to six decimals.
std::string shortest_decimal(double value) {
  char buf[512];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

void run_server_hint(const ServerCommand& command, std::ostream& out) {
  std::visit(Overload{
                 [&](const ServerStart& c) {
                   out << "本地 OpenAI 兼容服务请通过应用界面启动（端口 " << c.port << "，daemon=" << bool_text(c.daemon)
                       << "）。CLI 不托管长驻 HTTP。\n";
                 },
                 [&](const ServerStop&) { out << "请通过应用界面停止本地 API / 远程 HTTPS 服务。\n"; },
                 [&](const ServerRestart&) { out << "请通过应用界面重启相关服务。\n"; },
                 [&](const ServerStatus&) { out << "服务运行状态请在应用内查看（OpenAI 本地服务 / 远程访问）。\n"; },
                 [&](const ServerLogs& c) {
                   out << "日志跟随（lines=" << c.lines << ", follow=" << bool_text(c.follow)
                       << "）尚未接入 CLI；请查看系统日志或终端中启动应用的输出。\n";
                 },
             },
             command);
}

void run_finetune_hint(const FinetuneCommand& command, std::ostream& out) {
  // Only the create subcommand has options to echo; the others share one general hint, so a
  // pointer test is enough here and no visitor is needed.
  const auto* c = std::get_if<FinetuneCreate>(&command);
  if (c == nullptr) {
    out << "微调相关子命令尚未接入 CLI。\n";
    return;
  }
  out << "微调流水线尚未接入 CLI。\n";
  // The options are only printed, not stored. The optional name is handed over as a pointer, null
  // when absent, so that debug_optional can tell a missing name from an empty one.
  out << "参数已记录: model=" << c->model << " data=" << c->data << " out=" << c->output << " rank=" << c->lora_rank
      << " lr=" << shortest_decimal(c->learning_rate) << " bs=" << c->batch_size << " epochs=" << c->epochs
      << " qlora=" << bool_text(c->qlora) << " name=" << debug_optional(c->name ? &*c->name : nullptr) << "\n";
}

void run_batch_hint(const BatchCommand& command, std::ostream& out) {
  std::visit(Overload{
                 [&](const BatchSubmit&) { out << "批处理 JSONL 任务队列尚未接入 CLI；请使用应用内批处理或 API。\n"; },
                 [&](const BatchStatus&) { out << "批处理任务状态请在应用内查看。\n"; },
                 [&](const BatchCancel&) { out << "批处理取消请在应用内操作。\n"; },
                 [&](const BatchStats&) {
                   // ordered_json keeps the keys in the order they are added, where the default
                   // json type would sort them. The last two values are written as 0.0 so that
                   // they print as decimals, unlike the integer counters. All are constants, since
                   // this process has no batch session to count.
                   nlohmann::ordered_json stats;
                   stats["total_requests"] = 0;
                   stats["successful_requests"] = 0;
                   stats["failed_requests"] = 0;
                   stats["total_duration_ms"] = 0;
                   stats["avg_latency_ms"] = 0.0;
                   stats["throughput_tokens_per_sec"] = 0.0;
                   print_json(out, stats);
                   out << "（CLI 无应用内会话状态；请在桌面端「批处理」页运行任务后，由该页或 " << kCommandBridgeName
                       << " 命令查看统计。）\n";
                 },
             },
             command);
}

void run_tui_hint(std::ostream& out) { out << "请使用: vesm --tui 或 vesm -t 启动全屏 TUI。\n"; }

void run_api_hint(const ApiCommand& command, std::ostream& out) {
  out << "OpenAI 兼容 HTTP 服务请从应用内配置并启动，而非 " << command.host << ":" << command.port << " 独立进程。\n";
}

}  // namespace norvix::cli
