#include "cli/context.h"

#include <system_error>

#include "app/log.h"
#include "cli/handler.h"
#include "platform/paths.h"

namespace norvix::cli {
namespace {

void log_cli_failure(const std::string& text) { log::error("tarvel::cli", "CLI执行失败: " + text); }

}  // namespace

Result<std::filesystem::path, std::string> resolve_cli_data_dir(const std::optional<std::string>& config) {
  if (config) return std::filesystem::path(*config);
  // The desktop program falls back to a temporary folder; the command line does not.
  auto dir = platform::resolve_app_data_dir();
  if (!dir) return Err{std::string("无法解析用户数据目录 (XDG_DATA_HOME / HOME application data lookup)")};
  return *dir;
}

int run_cli_command(const Cli& cli, std::ostream& out) {
  auto dir = resolve_cli_data_dir(cli.config);
  if (!dir) {
    log_cli_failure(dir.error());
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) {
    log_cli_failure("创建数据目录失败: " + ec.message());
    return 1;
  }
  CliContext context{*dir, cli.verbose};
  auto done = cli_handler(cli.command, context, out);
  if (!done) {
    out.flush();
    log_cli_failure(done.error());
    return 1;
  }
  return 0;
}

}  // namespace norvix::cli
