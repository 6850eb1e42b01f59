/*
 * Connects the MLX page's commands to plain functions over the bootstrap status, the runtime
 * folder and the install scheduler. The adapters in the unnamed namespace unpack the command's
 * arguments and turn each result into a Reply, with failures passed on as text. Both retries end
 * in the same scheduler call and differ only in the flags they give it. Their reply tells whether
 * the request was accepted, not how the install ended; progress is read through the status
 * command.
 */
#include "commands/runtime_status.h"

#include <system_error>

#include "base/utf8.h"
#include "commands/adapter_support.h"
#include "inference/mlx_bootstrap.h"
#include "platform/paths.h"
#include "platform/reveal.h"

namespace norvix::commands {

namespace fs = std::filesystem;

nlohmann::ordered_json mlx_bootstrap_status() { return bootstrap_status_json(clone_mlx_bootstrap_status()); }

Result<fs::path, std::string> mlx_ipc_runtime_dir() {
  const std::optional<fs::path> data_dir = platform::resolve_app_data_dir();
  if (!data_dir) return Err(std::string("无法解析应用数据目录: neither XDG_DATA_HOME nor a home directory is set"));
  return *data_dir / "mlx-ipc-runtime";
}

Status<std::string> reveal_mlx_ipc_runtime_dir() {
  auto dir = mlx_ipc_runtime_dir();
  if (!dir) return Err(std::move(dir).error());
  std::error_code ec;
  // An existing folder is no error here, though the call then returns false. That is why ec
  // decides and the returned bool is ignored.
  fs::create_directories(*dir, ec);
  if (ec) return Err(ec.message());
  return platform::reveal_in_finder(*dir);
}

Status<std::string> retry_mlx_environment_install(std::optional<WindowEventEmitter> app, bool remove_existing_venv) {
  // The two trailing flags are off here and on in the deep repair. When remove_existing_venv is
  // true, they are all that separates the two requests.
  return schedule_mlx_bootstrap_user_install(std::move(app), remove_existing_venv, false, false);
}

Status<std::string> retry_mlx_environment_deep_repair(std::optional<WindowEventEmitter> app) {
  return schedule_mlx_bootstrap_user_install(std::move(app), true, true, true);
}

namespace {

// An optional around an empty emitter would still test as present, so a missing window callback
// must become nullopt. The emitter is copied out of ctx, so an install that outlives the command
// does not depend on the context.
std::optional<WindowEventEmitter> emitter(const CommandContext& ctx) {
  if (!ctx.app.emit) return std::nullopt;
  return ctx.app.emit;
}

Reply get_mlx_bootstrap_status_command(const CommandContext&) { return succeed(mlx_bootstrap_status()); }

Reply get_mlx_ipc_runtime_path_command(const CommandContext& ctx) {
  auto dir = mlx_ipc_runtime_dir();
  if (!dir) return fail_text(ctx.spec, std::move(dir).error());
  // Native path bytes need not be valid UTF-8, but the reply's text must be. For such a path the
  // answer is fit for display and may not name the folder exactly.
  return succeed(utf8_lossy(dir->native()));
}

Reply reveal_mlx_ipc_runtime_dir_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, reveal_mlx_ipc_runtime_dir());
}

Reply retry_mlx_environment_install_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, retry_mlx_environment_install(emitter(ctx), ctx.args.boolean("removeExistingVenv")));
}

Reply retry_mlx_environment_deep_repair_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, retry_mlx_environment_deep_repair(emitter(ctx)));
}

constexpr CommandBinding kBindings[] = {
    {"get_mlx_bootstrap_status", &get_mlx_bootstrap_status_command},
    {"get_mlx_ipc_runtime_path", &get_mlx_ipc_runtime_path_command},
    {"reveal_mlx_ipc_runtime_dir", &reveal_mlx_ipc_runtime_dir_command},
    {"retry_mlx_environment_install", &retry_mlx_environment_install_command},
    {"retry_mlx_environment_deep_repair", &retry_mlx_environment_deep_repair_command},
};

}  // namespace

std::span<const CommandBinding> runtime_status_commands() { return kBindings; }

}  // namespace norvix::commands
