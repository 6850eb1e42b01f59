#include "cli/context.h"

#include <system_error>

#include "base/log.h"
#include "cli/handler.h"
#include "cli/mlx_resources.h"
#include "engine/live_engine_host.h"
#include "engine/live_verifier.h"
#include "engine/model_commands.h"
#include "hub/model_lists.h"
#include "inference/mlx_bootstrap.h"
#include "inference/resident_worker.h"
#include "platform/paths.h"
#include "storage/models_library.h"

namespace norvix::cli {
Result<std::filesystem::path, std::string> resolve_cli_data_dir(const std::optional<std::string>& config) {
  if (config) return std::filesystem::path(*config);
  // The desktop program falls back to a temporary folder; the command line does not.
  auto dir = platform::resolve_app_data_dir();
  if (!dir) return Err{std::string("无法解析用户数据目录 (XDG_DATA_HOME / HOME application data lookup)")};
  return *dir;
}

ModelCommandContext make_cli_model_context() {
  ModelCommandContext ctx;
  ctx.engines = new_model_engine_manager(make_live_engine_host());
  // The full model list (catalog plus the Hub's trending GGUF repositories)
  // stands behind lookups by id.
  ctx.sources = current_model_sources_with_hub;
  ctx.verifier = make_live_verifier();
  return ctx;
}

namespace {

void log_cli_failure(const std::string& text) { log::error("tarvel::cli", "CLI执行失败: " + text); }

// Steps 3 to 5: the worker runtime is optional for most commands, so a
// failure here is only a warning. Any install of the runtime's Python
// environment runs to its end before the command starts.
void prepare_mlx_runtime(const std::filesystem::path& data_dir) {
  auto resources = locate_mlx_resources();
  Status<std::string> ready = resources ? init_mlx_ipc_runtime(resources->resource_dir, data_dir, true, std::nullopt)
                                        : Status<std::string>(Err{resources.error()});
  if (!ready) {
    log::warn("tarvel::cli::context",
              "CLI MLX 运行时初始化未完成: " + ready.error() + "（可设置 VESMAR_PYTHON 或从应用包内运行）");
  }
}

Result<CliContext, std::string> build_context(const Cli& cli) {
  auto dir = resolve_cli_data_dir(cli.config);
  if (!dir) return Err{dir.error()};
  if (auto ec = platform::create_private_directory(*dir)) return Err{"创建数据目录失败: " + ec.message()};
  prepare_mlx_runtime(*dir);
  auto store = open_app_store(*dir);
  if (!store) return Err{"打开应用数据库失败: " + store.error().to_string()};
  apply_models_library_root(**store);
  auto auth = std::make_shared<AuthManager>(*store);
  // Rows that cannot be read are left out (and logged) by the load; what
  // fails here is the table itself, and the reason is shown.
  if (auto loaded = auth->load_key_state(); !loaded) return Err{"加载 API Keys 失败: " + loaded.error().to_string()};
  return CliContext{*dir, *store, std::move(auth), make_cli_model_context(), new_download_manager_state(),
                    cli.verbose};
}

}  // namespace

int run_cli_command(const Cli& cli, std::ostream& out) {
  auto context = build_context(cli);
  if (!context) {
    log_cli_failure(context.error());
    return 1;
  }
  auto done = cli_handler(cli.command, *context, out);
  context->downloads.shutdown();
  // Models loaded by this run end with it: unload them and stop the resident
  // worker (its parent-death signal covers a run that is killed instead).
  if (!context->models.engines->loaded_model_ids().empty()) {
    (void)unload_model_body(*context->models.engines, std::nullopt);
  }
  shutdown_resident_worker();
  // Pending key usage is written before the process ends.
  context->auth->shutdown();
  if (!done) {
    out.flush();
    log_cli_failure(done.error());
    return 1;
  }
  return 0;
}

}  // namespace norvix::cli
