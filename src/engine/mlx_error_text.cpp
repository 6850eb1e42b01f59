/*
 * Turns an error text of the form `code|detail` into a message for the user, in English or
 * Chinese, with advice that fits the cause. The text is split at its first bar and the code is
 * looked up in a fixed table, whose pattern then receives the detail and, for some causes, a hint.
 * Runtime errors are handled before the table, since their detail decides whether they are really
 * a GGUF problem. Unknown codes, and texts with no bar, fall through to a general sentence that
 * still shows the detail.
 */
#include "engine/mlx_error_text.h"

#include <array>

#include "base/text.h"

namespace norvix {
namespace {

// A message with at most two holes, filled in order with the detail and the hint.
struct ErrorTexts {
  // Compared exactly, including case, with the part of the error text before the first bar.
  std::string_view code;
  std::string_view en;
  std::string_view zh;
};

// The size is written out and must match the entries. Too many fail to compile; too few leave an
// entry with an empty code, which a text starting with a bar would match and answer with an empty
// message.
constexpr std::array<ErrorTexts, 6> kTexts{{
    {"missing_mlx_vlm",
     "Image input requires mlx-vlm, but it is not available in the app's Python environment ({}). "
     "Install the dependencies listed in the app's Python resources folder (resources/python), or "
     "rerun setup_mlx_venv.sh there to get the latest mlx-vlm.",
     "图片输入依赖 mlx-vlm，但当前应用 Python 环境不可用（{}）。请在应用的 Python 资源目录（resources/python）中安装依赖，"
     "或重新运行 setup_mlx_venv.sh 以获取最新版 mlx-vlm。"},
    {"worker_no_vlm",
     "This resident worker is loaded in text-only mode and cannot process images ({}). Use a VLM "
     "checkpoint, or disable resident mode for this request.",
     "当前常驻 Worker 以文本模式加载，无法处理图片请求（{}）。请改用 VLM 权重，或在该请求关闭常驻模式。"},
    {"mlx_vlm_runtime",
     "VLM inference failed in mlx-vlm runtime. Verify that model_path points to a supported VLM "
     "checkpoint and the latest mlx-vlm is installed. Detail: {}",
     "mlx-vlm 视觉推理失败。请确认 model_path 指向受支持的 VLM 权重目录，且已安装最新版 mlx-vlm。详情：{}"},
    {"missing_mlx_lm",
     "MLX is unavailable: the Python environment lacks mlx-lm ({}). Run setup_mlx_venv.sh in the "
     "app's Python resources folder (resources/python), run pip install -r requirements.txt there, "
     "or set VESMAR_PYTHON to a Python that has mlx-lm.",
     "无法在 MLX 路径下完成推理：当前 Python 环境缺少 mlx-lm（{}）。请在应用的 Python 资源目录（resources/python）中运行 "
     "setup_mlx_venv.sh，或在该目录执行 pip install -r requirements.txt，或将 VESMAR_PYTHON 指向已安装 mlx-lm 的 Python。"},
    {"gguf_file_mlx_lm",
     "This path is a single GGUF file ({}). Norvix uses mlx-lm, which only loads MLX-native folders "
     "(config.json + .safetensors) or a Hugging Face model id—not a standalone .gguf.{} GGUF-only "
     "runs need llama.cpp-style tools, not mlx-lm.",
     "当前路径是单个 .gguf 文件（{}）。本应用通过 mlx-lm 推理，仅支持 MLX 格式目录（内含 config.json 与 .safetensors）或 "
     "Hugging Face 模型 id，无法直接加载独立 GGUF。{} GGUF 单文件需使用 llama.cpp 等工具链，与当前 mlx-lm 路径不兼容。"},
    {"import_error",
     "MLX inference failed: a Python dependency is missing ({}). Install mlx-lm into the Python "
     "that Norvix uses, for example with setup_mlx_venv.sh in the app's Python resources folder "
     "(resources/python).",
     "MLX 推理失败：缺少 Python 依赖（{}）。请在 Norvix 使用的 Python 中安装 mlx-lm，例如运行应用 Python 资源目录"
     "（resources/python）中的 setup_mlx_venv.sh。"},
}};

// The hints begin with a space because their hole sits directly after a full stop in the pattern;
// an empty hint then leaves no double space.
constexpr std::string_view kGlmHintEn =
    " For GLM-4.7 Flash, use an MLX repo on Hugging Face (not the GGUF-only repo), e.g. "
    "`mlx-community/GLM-4.7-Flash-4bit` (closest to Q4_K) or `mlx-community/GLM-4.7-Flash-4bit-mxfp4`. "
    "Download the full snapshot folder (with config.json + safetensors), point Norvix at that "
    "directory, or pass the repo id if your flow supports it.";
constexpr std::string_view kGlmHintZh =
    " 若你要用 GLM-4.7 Flash，请改用 Hugging Face 上的 MLX 仓库（不要只用 GGUF 单文件），例如："
    "`mlx-community/GLM-4.7-Flash-4bit`（与 Q4_K 档接近）或 `mlx-community/GLM-4.7-Flash-4bit-mxfp4`。"
    "下载含 `config.json` 与 `.safetensors` 的完整目录后，在应用中选择该文件夹；若支持也可直接填仓库 id。";
constexpr std::string_view kGeneralHintEn =
    " Search Hugging Face for the model's name plus \"MLX\", or browse the mlx-community "
    "organization, for a folder that contains config.json and .safetensors.";
constexpr std::string_view kGeneralHintZh =
    " 可在 Hugging Face 搜索模型名加 “MLX”，或浏览 mlx-community 组织，找到含 config.json 与 .safetensors 的目录。";
constexpr std::string_view kGemmaHintEn =
    " Gemma 4 needs **mlx-lm ≥ 0.31.2** (with the `gemma4` implementation). Run `pip install -U "
    "'mlx-lm>=0.31.2'` in the app's MLX venv, or remove `mlx-ipc-runtime` under the app data "
    "folder and restart to reinstall from the list; if your pip mirror lags behind 0.31.2, switch "
    "to the official PyPI for a while.";
constexpr std::string_view kGemmaHintZh =
    " Gemma 4 需要 **mlx-lm ≥ 0.31.2**（含 `gemma4` 实现）。请在应用 MLX venv 中执行 `pip install -U "
    "'mlx-lm>=0.31.2'`，或删除应用数据目录下的 `mlx-ipc-runtime` 后重启以按清单重装；若国内镜像未同步 0.31.2，可临时改用官方 PyPI。";

// Replaces the first two "{}" with a and b.
std::string fill(std::string_view pattern, std::string_view a, std::string_view b = {}) {
  std::string out(pattern);
  std::size_t pos = out.find("{}");
  if (pos != std::string::npos) {
    out.replace(pos, 2, a);
    // Continues behind the inserted text, so a "{}" that happens to be inside the detail is kept
    // as it is and not taken for the second hole.
    pos = out.find("{}", pos + a.size());
    // A pattern with a single hole ignores `b`.
    if (pos != std::string::npos) out.replace(pos, 2, b);
  }
  return out;
}

}  // namespace

std::string humanize_mlx_error(std::string_view error_text, bool english) {
  // Splits at the first bar, so later bars stay in the detail: `import_error|a|b` gives the detail
  // `a|b`. Without a bar the whole text is the detail and the code is "unknown". Both views point
  // into `error_text`, and the result is a string of its own.
  const std::size_t bar = error_text.find('|');
  const std::string_view code = bar == std::string_view::npos ? "unknown" : error_text.substr(0, bar);
  const std::string_view detail = bar == std::string_view::npos ? error_text : error_text.substr(bar + 1);
  // Used just to match model names whatever their case; the user sees the detail as it arrived.
  const std::string lower = ascii_lower(detail);

  if (code == "mlx_runtime") {
    // Opening a single GGUF file as if it were a model folder shows up as this runtime error, and
    // the GGUF message gives better advice than the general one.
    if (contains(detail, "Not a directory") && contains(detail, ".gguf")) {
      // Recurses once at most, because the new code is not `mlx_runtime`. The bar added here comes
      // first, so bars inside the detail are preserved.
      return humanize_mlx_error("gguf_file_mlx_lm|" + std::string(detail), english);
    }
    // Both parts are required: a Gemma 4 failure for another reason gets no upgrade advice.
    const bool gemma = contains(lower, "gemma4") && contains(lower, "not supported");
    const std::string_view hint = gemma ? (english ? kGemmaHintEn : kGemmaHintZh) : "";
    if (english) {
      return fill("MLX inference failed. This often happens when the weight file is plain GGUF while "
                  "the runtime expects MLX-native weights, or the model is incompatible. Detail: {}{}",
                  detail, hint);
    }
    return fill("模型无法在 MLX 路径下完成推理（常见于纯 GGUF 与 MLX 权重格式不匹配）。{}{}", detail, hint);
  }
  for (const auto& t : kTexts) {
    if (t.code != code) continue;
    std::string_view hint;
    // The one table entry with a second hole, so the other codes leave the hint empty.
    if (code == "gguf_file_mlx_lm") {
      const bool glm = contains(lower, "glm-4.7") || contains(lower, "glm_4.7");
      hint = glm ? (english ? kGlmHintEn : kGlmHintZh) : (english ? kGeneralHintEn : kGeneralHintZh);
    }
    return fill(english ? t.en : t.zh, detail, hint);
  }
  // For a text such as `boom` this gives "MLX inference failed (unknown): boom".
  if (english) return fill("MLX inference failed ({}): {}", code, detail);
  return fill("MLX 推理失败（{}）：{}", code, detail);
}

}  // namespace norvix
