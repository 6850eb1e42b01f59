#include "app/entry.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>

#include "app/gui_logging.h"
#include "app/memory_budget.h"
#include "base/log.h"
#include "base/log_setup.h"
#include "cli/cli.h"
#include "inference/worker_exchanges.h"
#include "platform/process.h"
#include "server/program_stop.h"
#include "tui/tui.h"

namespace norvix {

FrontEnd choose_front_end(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--tui" || arg == "-t") return FrontEnd::Tui;
  }
  return args.size() >= 2 ? FrontEnd::Cli : FrontEnd::Gui;
}

namespace {

// A front end that ends by an exception: the text logged, and the status.
constexpr std::string_view kFrontEndFailed = "前端异常退出: ";
constexpr int kExitAfterException = 101;

// What the stop's budget keeps for the log's last lines, written when the
// log guard ends after this routine's own end.
constexpr std::chrono::milliseconds kLogFlushReserve{1000};

// When the entry routine is left, by a return or by an exception: the
// program's stop (begun by the front end, or now): every worker exchange
// still running is stopped (none starts afterwards), then every child still
// running is reaped, within what is left of the stop's budget.
struct ChildReapGuard {
  ChildReapGuard() = default;
  ChildReapGuard(const ChildReapGuard&) = delete;
  ChildReapGuard& operator=(const ChildReapGuard&) = delete;
  ~ChildReapGuard() {
    (void)begin_program_stop();
    (void)stop_work_within_budget();
    const auto left = left_until(program_stop_deadline() - kLogFlushReserve);
    reap_children_before_exit(std::min<std::chrono::milliseconds>(kExchangeStopChildGrace, left / 2),
                              std::min<std::chrono::milliseconds>(kExchangeStopChildKillWait, left / 2));
  }
};

int run_front_end(int argc, char** argv, const std::vector<std::string>& args, GuiFrontEnd run_gui) {
  switch (choose_front_end(args)) {
    case FrontEnd::Tui:
      log::info("vesm", "启动TUI模式");
      if (auto ran = run_tui(); !ran) {
        log::error("vesm", "TUI运行失败: " + ran.error());
        return 1;
      }
      return 0;
    case FrontEnd::Cli:
      log::info("vesm", "启动CLI模式");
      return run_cli(argc, argv);
    case FrontEnd::Gui:
      log::info("vesm", "启动GUI模式");
      log::info("app_startup", "process.gui_mode_entered", {{"version", NORVIX_VERSION}});
      return run_gui(argc, argv);
  }
  return 1;
}

}  // namespace

int run_entry(int argc, char** argv, GuiFrontEnd run_gui) {
  // A write to a dead child or peer, or past the file-size limit, is an error
  // value, not a signal that ends the program.
  ignore_write_signals_process_wide();
  const std::vector<std::string> args(argv, argv + argc);
  // A GUI launch (no argument besides the program path) also writes the log file.
  log::LogGuard log_guard = args.size() == 1 ? log::init_gui_logging() : log::init_console_logging();
  // No child outlives the program unreaped, whatever its owner left running,
  // however the front end ends. Declared after the log guard, so it runs first.
  const ChildReapGuard reap_children;
  apply_model_memory_budget_from_env();
  try {
    return run_front_end(argc, argv, args, run_gui);
  } catch (const std::exception& e) {
    log::error("vesm", std::string(kFrontEndFailed) + e.what());
  } catch (...) {
    log::error("vesm", std::string(kFrontEndFailed) + "unknown exception");
  }
  return kExitAfterException;
}

}  // namespace norvix
