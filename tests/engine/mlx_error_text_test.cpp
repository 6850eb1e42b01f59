/*
 * Checks how raw worker errors, written as a code, a bar and a detail, turn into messages for the
 * user in English or Chinese. One loop sends each table row through humanize_mlx_error and looks
 * for fragments that must or must not appear, so a further code needs only a new row.
 */
#include <gtest/gtest.h>

#include "engine/mlx_error_text.h"

namespace norvix {
namespace {

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(HumanizeMlxErrorTest, TranslatesByCode) {
  // Only the first bar splits: "a|b|c" has code a and detail "b|c". Without a bar the code is
  // unknown and the whole text is the detail.
  const struct {
    std::string error;
    bool english;
    std::vector<std::string_view> parts;
    // Guards against a hint meant for another model, such as Gemma advice on a plain shape
    // mismatch.
    std::vector<std::string_view> absent;
  } cases[] = {
      {"worker_no_vlm|text mode", true,
       {"This resident worker is loaded in text-only mode and cannot process images (text mode)."}, {}},
      {"mlx_vlm_runtime|boom", false, {"mlx-vlm 视觉推理失败。", "详情：boom"}, {}},
      {"no bar here", true, {"MLX inference failed (unknown): no bar here"}, {}},
      {"python_exit|exit 1", false, {"MLX 推理失败（python_exit）：exit 1"}, {}},
      {"a|b|c", true, {"MLX inference failed (a): b|c"}, {}},
      // A GGUF path handed to mlx_lm: the single-file message with the general hint.
      {"mlx_runtime|[Errno 20] Not a directory: '/m/model.gguf/config.json'", true,
       {"This path is a single GGUF file ([Errno 20] Not a directory", "mlx-community organization"},
       {"GLM-4.7"}},
      {"gguf_file_mlx_lm|/m/GLM-4.7-Flash-Q4.gguf", false,
       {"当前路径是单个 .gguf 文件（/m/GLM-4.7-Flash-Q4.gguf）", "mlx-community/GLM-4.7-Flash-4bit"}, {}},
      {"mlx_runtime|Model type gemma4 not supported.", true,
       {"Detail: Model type gemma4 not supported. Gemma 4 needs **mlx-lm ≥ 0.31.2**"}, {}},
      {"mlx_runtime|shape mismatch", false,
       {"模型无法在 MLX 路径下完成推理（常见于纯 GGUF 与 MLX 权重格式不匹配）。shape mismatch"}, {"Gemma"}},
      {"missing_mlx_lm|No module named mlx_lm", true, {"(No module named mlx_lm)", "VESMAR_PYTHON"}, {}},
  };
  for (const auto& c : cases) {
    const std::string text = humanize_mlx_error(c.error, c.english);
    for (auto p : c.parts) EXPECT_TRUE(has(text, p)) << c.error << " -> " << text;
    for (auto p : c.absent) EXPECT_FALSE(has(text, p)) << c.error << " -> " << text;
    // A leftover pair of braces would be a placeholder that was never filled.
    EXPECT_FALSE(has(text, "{}")) << text;
  }
}

}  // namespace
}  // namespace norvix
