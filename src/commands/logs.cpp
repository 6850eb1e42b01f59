/*
 * Serves the application log as a raw tail, as parsed entries or as a diagnostic excerpt, and
 * shows the log file or a cache folder in the file manager. The three log views share
 * limited_tail; entries and excerpt then walk the filled lines and parse each one. The functions
 * outside the anonymous namespaces receive their paths, limits and time stamp as parameters, while
 * the handlers near the end look these up for each call.
 */
#include "commands/logs.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

#include "base/log_reader.h"
#include "base/text.h"
#include "commands/adapter_support.h"
#include "platform/paths.h"
#include "platform/reveal.h"
#include "server/health_handlers.h"

namespace norvix::commands {

namespace fs = std::filesystem;

namespace {

// Used only for limits the caller leaves out. The diagnostic view starts from twice the tail's
// values, 512 KiB and 8000 lines against 256 KiB and 4000, because it then filters most ordinary
// lines away.
struct LogDefaults {
  std::uint64_t bytes;
  std::uint64_t lines;
};
constexpr LogDefaults kTailDefaults{262144, 4000};
constexpr LogDefaults kDiagnosticDefaults{524288, 8000};

// Matched as substrings of the target and with case, so "chat_stream" also accepts a target such
// as "chat_stream_trace".
constexpr std::array kDiagnosticTargets = {"model_load",   "model_download", "session_chat",      "mlx_resident",
                                           "mlx_route",    "chat_stream",    "bundled_runtime",   "app_startup",
                                           "mlx_embed",    "mlx_ipc",        "chat_stream_trace", "api_key_audit"};
// Compared with a lower-cased summary, so a word added here must be in lower case or it will never
// match. "MLX IPC" in a log line is found through "mlx ipc".
constexpr std::array kDiagnosticWords = {"mlx ipc", "venv", "失败", "超时", "错误", "pip install", "subprocess"};

Result<std::string, std::string> limited_tail(const fs::path& log_file, LogLimitArgs limits, LogDefaults defaults) {
  // Bytes are limited first and lines second, so a request for many lines still gets only those
  // inside the byte window. The cap also binds an explicit max_bytes; the line count has no cap of
  // its own here.
  const std::uint64_t bytes = std::min(limits.max_bytes.value_or(defaults.bytes), kLogByteCap);
  auto text = read_file_tail(log_file, bytes);
  if (!text) return text;
  return tail_lines(*text, static_cast<std::size_t>(limits.max_lines.value_or(defaults.lines)));
}

// The lines of a text that are not blank, in order.
template <class Visit>
void for_each_filled_line(std::string_view text, Visit visit) {
  // The visitor returns false to stop early. In "a\n\nb" the walk sees "a", skips the blank line
  // and sees "b", which has no newline: find gives npos, and the minimum turns it into the text's
  // size, 4. The next start is 5, past the size, and the loop ends. A start equal to the size is
  // still valid for substr and yields an empty line.
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (!trim(line).empty() && !visit(line)) return;
    start = end + 1;
  }
}

bool contains_any(std::string_view text, const auto& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

// One matching condition is enough. The cheap field tests come first, and the summary is
// lower-cased only when they have all failed.
bool diagnostic(const AppLogEntryDto& e) {
  if (e.legacy_line && e.level == "META") return true;
  if (e.status == "error" || e.status == "warning") return true;
  if (contains_any(e.target.value_or(""), kDiagnosticTargets)) return true;
  return contains_any(ascii_lower(e.summary), kDiagnosticWords);
}

// Empty or absent fields get a dash so the bracketed columns stay in place, and the detail goes on
// its own line below.
std::string diagnostic_block(const AppLogEntryDto& e) {
  std::string block = "[" + (e.timestamp.empty() ? std::string("—") : e.timestamp) + "] " + e.level + " [" +
                      e.target.value_or("-") + "] " + e.summary;
  if (e.detail_json) block += "\n" + *e.detail_json;
  return block;
}

}  // namespace

Result<std::string, std::string> app_log_tail(const fs::path& log_file, LogLimitArgs limits) {
  return limited_tail(log_file, limits, kTailDefaults);
}

Result<nlohmann::ordered_json, std::string> app_log_entries(const fs::path& log_file, LogLimitArgs limits) {
  auto text = limited_tail(log_file, limits, kTailDefaults);
  if (!text) return Err(std::move(text).error());
  std::vector<AppLogEntryDto> entries;
  for_each_filled_line(*text, [&](std::string_view line) {
    entries.push_back(parse_log_entry(line));
    return true;
  });
  // The file is read from old to new; reversing puts the newest entry first. The raw tail and the
  // excerpt keep the file's order.
  std::reverse(entries.begin(), entries.end());
  return json_list(entries, [](const AppLogEntryDto& e) { return to_json(e); });
}

Result<std::string, std::string> app_log_diagnostics(const fs::path& log_file, LogLimitArgs limits,
                                                     std::string_view generated_utc) {
  auto text = limited_tail(log_file, limits, kDiagnosticDefaults);
  if (!text) return text;
  // The header is always the first part, so even an excerpt without matches says when it was made.
  // The time comes in as a parameter, which keeps this function free of the clock.
  std::vector<std::string> parts{
      "# Norvix diagnostic excerpt\n# generated_utc: " + std::string(generated_utc) +
      "\n# hint: 包含 WARN/ERROR 及 model_load / model_download / session_chat / mlx IPC / api_key_audit / 常驻 "
      "worker 等相关行；若无匹配项请使用「复制全部」并提供操作时间线。\n"};
  std::size_t kept = 0;
  bool truncated = false;
  for_each_filled_line(*text, [&](std::string_view line) {
    const AppLogEntryDto entry = parse_log_entry(line);
    if (!diagnostic(entry)) return true;
    parts.push_back(diagnostic_block(entry));
    // Counts matching blocks, not lines read. On reaching the limit the visitor stops the walk,
    // and since that runs from the top of the tail, the kept blocks are the earliest ones.
    if (++kept < kDiagnosticBlockLimit) return true;
    truncated = true;
    return false;
  });
  if (truncated) parts.emplace_back("\n# (truncated at 400 diagnostic lines)");
  if (kept == 0) parts.emplace_back("# (no matching lines in this tail — try Refresh after reproducing, or use Copy all)");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes between parts only, so the text neither starts nor ends with one.
    if (i != 0) out += "\n---\n";
    out += parts[i];
  }
  return out;
}

Status<std::string> reveal_app_log_file(const fs::path& log_dir) {
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  if (ec) return Err(ec.message());
  const fs::path file = log_dir / platform::kLogFileName;
  if (!fs::exists(file, ec)) {
    // Creates an empty file so that there is something to reveal. Without O_TRUNC, a log that
    // another thread creates between the check and this call keeps its content.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Err(std::error_code(errno, std::generic_category()).message());
    ::close(fd);
  }
  return platform::reveal_in_finder(file);
}

Result<std::string> reveal_cache_folder(std::string_view layer, const CacheLayerDirs& dirs) {
  const std::string key = ascii_lower(layer);
  fs::path dir;
  // Each layer has several accepted spellings, compared in lower case, so "HF" and "l1" open the
  // same folder. An unknown name is refused before a directory is created, and the error repeats
  // it as the caller typed it.
  if (key == "l1" || key == "hf" || key == "hub") {
    dir = dirs.hub_cache;
  } else if (key == "l2" || key == "models") {
    dir = dirs.models_root;
  } else if (key == "l3" || key == "app") {
    dir = dirs.app_cache_root;
  } else if (key == "l3biz" || key == "l3_business" || key == "l3business") {
    dir = dirs.business_dir();
  } else {
    return Err(AppError::internal("未知缓存层: " + std::string(layer) + "（请使用 l1 / l2 / l3 / l3biz）"));
  }
  std::error_code ec;
  // An existing folder is not an error here; a missing one is created, as the file manager needs a
  // folder to open.
  fs::create_directories(dir, ec);
  if (ec) return Err(AppError::internal("创建目录失败 " + dir.string() + ": " + ec.message()));
  auto exit_code = platform::open_folder(dir);
  if (!exit_code) return Err(AppError::internal("打开文件管理器失败: " + exit_code.error()));
  // Two failures are kept apart: the file manager could not be started, handled above, or it ran
  // and reported a non-zero exit code.
  if (*exit_code != 0) return Err(AppError::internal("文件管理器未成功打开该路径"));
  return dir.string();
}

namespace {

// The log file; its folder is created first when missing (a failure shows
// later as a missing file, which answers empty).
fs::path located_log_file() {
  std::error_code ignored;
  fs::create_directories(platform::log_directory(), ignored);
  return platform::log_file_path();
}

// Lines come first and bytes second here, the reverse of LogDefaults. Both are optional numbers,
// so a swap would compile and quietly exchange the limits.
LogLimitArgs limits_of(const CommandContext& ctx) {
  return {ctx.args.opt_u64("maxLines"), ctx.args.opt_u64("maxBytes")};
}

Reply get_app_log_tail_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, app_log_tail(located_log_file(), limits_of(ctx)));
}

Reply get_app_log_entries_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, app_log_entries(located_log_file(), limits_of(ctx)));
}

Reply get_app_log_diagnostics_command(const CommandContext& ctx) {
  const std::string now = rfc3339_utc(std::chrono::system_clock::now());
  return reply_with(ctx.spec, app_log_diagnostics(located_log_file(), limits_of(ctx), now));
}

Reply reveal_app_log_file_command(const CommandContext& ctx) {
  auto revealed = reveal_app_log_file(platform::log_directory());
  // The error is plain text rather than an AppError, hence fail_text.
  if (!revealed) return fail_text(ctx.spec, std::move(revealed).error());
  return succeed();
}

Reply reveal_cache_folder_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, reveal_cache_folder(ctx.args.text("layer"), current_cache_layer_dirs()));
}

// The first three handlers create the log folder as a side effect through located_log_file;
// reveal_app_log_file creates it itself and reports a failure to do so.
constexpr CommandBinding kBindings[] = {
    {"get_app_log_tail", &get_app_log_tail_command},
    {"get_app_log_entries", &get_app_log_entries_command},
    {"get_app_log_diagnostics", &get_app_log_diagnostics_command},
    {"reveal_app_log_file", &reveal_app_log_file_command},
    {"reveal_cache_folder", &reveal_cache_folder_command},
};

}  // namespace

std::span<const CommandBinding> log_commands() { return kBindings; }

}  // namespace norvix::commands
