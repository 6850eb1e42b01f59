/*
 * Dispatches one parsed command to the code that carries it out and passes back either success or
 * an error text, which run_cli_command turns into exit status 0 or 1. cli_handler visits the
 * command variant: mirror, cache and status commands are carried out by the local functions, while
 * model, API-key and perf commands go to their own modules. The server, finetune, batch, TUI and
 * API branches print a hint and report success. Results go to the given stream, and lower-level
 * errors are turned into display text on the way up.
 */
#include "cli/handler.h"

#include "base/text.h"
#include "cache/cache_layers.h"
#include "cli/api_key_handlers.h"
#include "cli/hint_commands.h"
#include "cli/json_output.h"
#include "cli/model_handlers.h"
#include "cli/mirror_sources.h"
#include "cli/perf_load_handler.h"
#include "cli/overload.h"
#include "cli/table_text.h"
#include "system/system_status_command.h"

namespace norvix::cli {
namespace {

// Applies to each source separately. Sources are probed one after the other, so three that do not
// answer can hold the command for about 36 seconds.
constexpr long kMirrorProbeTimeoutSeconds = 12;

// The endpoints are resolved before the subcommand is looked at, so a failure there also ends the
// select and set hints with an error. Each lambda spells out its return type because `return {}`
// gives the compiler nothing to deduce, and std::visit needs the same type from every branch.
Status<std::string> run_mirror(const MirrorCommand& command, std::ostream& out) {
  const auto endpoints = current_hub_endpoints();
  if (!endpoints) return Err{endpoints.error().to_string()};
  return std::visit(
      Overload{
          [&](const MirrorList&) -> Status<std::string> {
            print_mirror_table(get_mirrors(*endpoints), out);
            return {};
          },
          [&](const MirrorTest& c) -> Status<std::string> {
            // The probe is passed in as a callable, which keeps the matching and printing code
            // free of libcurl. An unreachable source or an unmatched name is reported in the
            // output and still counts as success, so the exit status does not tell whether a
            // mirror answered.
            const auto probe = [](const std::string& a) { return http_probe_2xx(a, kMirrorProbeTimeoutSeconds); };
            if (run_mirror_probes(get_mirrors(*endpoints), c.name, probe, out)) test_mirror("");
            return {};
          },
          [&](const MirrorSelect&) -> Status<std::string> {
            out << "自动优选镜像尚未持久化到独立配置文件；当前下载默认经国内 HF-Mirror（与 GUI 一致）。\n";
            out << "官方源请使用: vesm model download … （不加 --cn-mirror）\n";
            return {};
          },
          [&](const MirrorSet& c) -> Status<std::string> {
            out << "首选镜像「" << c.name << "」请在应用内设置；CLI 下载请用官方源（不加 --cn-mirror）或国内源（--cn-mirror）。\n";
            return {};
          },
      },
      command);
}

Status<std::string> run_cache(const CacheCommand& command, std::ostream& out) {
  return std::visit(
      Overload{
          [&](const CacheStats&) -> Status<std::string> {
            // Ages are judged against the wall clock read here. The layers are collected into one
            // array first, so a failed read prints no partial JSON.
            auto stats = get_cache_stats(current_cache_layer_dirs(), wall_clock_ms());
            if (!stats) return Err{stats.error().to_string()};
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const auto& layer : *stats) list.push_back(cache_stats_to_json(layer));
            print_json(out, list);
            return {};
          },
          [&](const CacheClear& c) -> Status<std::string> {
            // Lower-casing makes "L3" and "l3" equal. Any other level prints the accepted values
            // and returns success without deleting anything.
            const std::string level = ascii_lower(c.level);
            if (level != "l3" && level != "app" && level != "all") {
              out << "当前 CLI 仅支持清空应用磁盘缓存（与 clear_cache 一致）。请使用: l3 | app | all\n";
              return {};
            }
            // The level is not passed on: l3, app and all lead to this same call on the same
            // directories.
            auto cleared = clear_cache(current_cache_layer_dirs());
            if (!cleared) return Err{cleared.error().to_string()};
            out << *cleared << "\n";
            return {};
          },
          [&](const CacheCleanup&) -> Status<std::string> {
            out << "过期缓存清理策略尚未通过 CLI 暴露；可在应用内查看缓存管理。\n";
            return {};
          },
          [&](const CacheSetSize& c) -> Status<std::string> {
            out << "设置缓存上限 " << c.max_size << " GB 请在应用内完成；CLI 暂未连接该配置项。\n";
            return {};
          },
      },
      command);
}

// Prints the system status as JSON, followed by plain text lines, so the output as a whole is not
// one JSON document. The extra catalog count depends on the status command's own verbose flag, not
// on context.verbose. If the status cannot be read, nothing is printed.
Status<std::string> run_status(const StatusCommand& c, const CliContext& context, std::ostream& out) {
  auto status = get_system_status();
  if (!status) return Err{status.error().to_string()};
  print_json(out, system_status_to_json(*status));
  out << "已加载模型 (本 CLI 进程内引擎): " << debug_list(context.models.engines->loaded_model_ids()) << "\n";
  if (c.verbose) {
    // The model list of this build is the built-in catalog; a failing list counts 0.
    const auto models = context.models.sources().full_model_list();
    out << "目录模型条目数（含远程元数据）: " << (models ? models->size() : 0) << "\n";
  }
  return {};
}

}  // namespace

// The visitor has no catch-all branch, so a new alternative in Command fails to compile until it
// is handled here. Only the branches that need the store, engines or downloads receive the
// context.
Status<std::string> cli_handler(const Command& command, CliContext& context, std::ostream& out) {
  return std::visit(
      Overload{
          [&](const ModelCommand& c) { return run_model_command(c, context, out); },
          [&](const MirrorCommand& c) { return run_mirror(c, out); },
          [&](const CacheCommand& c) { return run_cache(c, out); },
          [&](const ServerCommand& c) -> Status<std::string> {
            run_server_hint(c, out);
            return {};
          },
          [&](const FinetuneCommand& c) -> Status<std::string> {
            run_finetune_hint(c, out);
            return {};
          },
          [&](const ApiKeyCommand& c) { return run_api_key_command(c, context, out); },
          [&](const BatchCommand& c) -> Status<std::string> {
            run_batch_hint(c, out);
            return {};
          },
          [&](const StatusCommand& c) { return run_status(c, context, out); },
          [&](const TuiCommand&) -> Status<std::string> {
            run_tui_hint(out);
            return {};
          },
          [&](const ApiCommand& c) -> Status<std::string> {
            run_api_hint(c, out);
            return {};
          },
          [&](const PerfChatLoad& c) { return run_perf_chat_load_command(c, context.verbose, out); },
      },
      command);
}

}  // namespace norvix::cli
