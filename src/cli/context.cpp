#include "cli/context.h"

#include <iostream>
#include <system_error>

#include "cli/handler.h"

namespace norvix::cli {
namespace {

void log_cli_failure(const std::string& text) { std::cerr << "ERROR CLI执行失败: " << text << std::endl; }

}  // namespace

Result<std::filesystem::path, std::string> resolve_cli_data_dir(const std::optional<std::string>& config) {
  if (config) return std::filesystem::path(*config);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Err{std::string("无法解析用户数据目录 (home directory lookup)")};
  return std::filesystem::path(home) / ".local/share/com.norvix";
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
