/*
 * Finds the MLX chat script and its resource directory, trying the environment variable first and
 * the application's resources second, and returns both or a text saying why neither worked.
 */
#include "cli/mlx_resources.h"

#include <cstdlib>

#include "base/text.h"
#include "base/utf8.h"
#include "inference/mlx_bootstrap.h"
#include "platform/paths.h"

namespace norvix::cli {
namespace {

namespace fs = std::filesystem;

// A blank variable yields an empty string rather than nullopt, so the caller has to test for both.
std::optional<std::string> script_from_env() {
  const char* v = std::getenv("VESMAR_MLX_SCRIPT");
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(trim(v));
}

}  // namespace

// Climbs three levels and checks that the fixed layout leads back to the script:
// /opt/app/resources/python/mlx_ipc_chat.py gives /opt/app, while /work/chat.py gives /work. The
// result is never an empty path.
fs::path resource_dir_of_script(const fs::path& script) {
  const fs::path r = script.parent_path().parent_path().parent_path();
  if (!r.empty() && (r / "resources" / "python" / "mlx_ipc_chat.py") == script) return r;
  return script.has_parent_path() ? script.parent_path() : fs::path(".");
}

Result<MlxResources, std::string> locate_mlx_resources() {
  std::error_code ec;
  // A variable naming a missing file is not an error; the search moves on to the application
  // resources. The error_code overload makes a failed lookup count as missing instead of throwing.
  if (auto s = script_from_env(); s && !s->empty() && fs::exists(*s, ec)) {
    return MlxResources{*s, resource_dir_of_script(*s)};
  }
  const auto exe = platform::executable_path();
  if (!exe) return Err{std::string("无法读取可执行文件路径")};
  if (!exe->has_parent_path()) return Err{std::string("可执行文件无父目录")};
  const fs::path dir = platform::resource_dir_for(*exe);
  const fs::path script = resolve_mlx_chat_script(dir);
  if (!fs::exists(script, ec)) {
    return Err{std::string("找不到 mlx_ipc_chat.py（请从 .app 包内运行，或于 debug 构建从源码目录运行，或设置 "
                           "VESMAR_MLX_SCRIPT / VESMAR_PYTHON）")};
  }
  return MlxResources{script, dir};
}

}  // namespace norvix::cli
