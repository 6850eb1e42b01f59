/*
 * Holds the fixed model table and the two helpers that read it. Rows consist of string views over
 * literals, so the table needs no allocation, set-up or lock. A lookup hands out a pointer into
 * the table itself, while a row's tags are copied into owned strings on request.
 */
#include "engine/model_catalog.h"

namespace norvix {

// The extern declaration in the header gives this constexpr array external linkage; without that
// include it would be private to this source. The size is written here and in the header, and both
// must change together. Too many rows fail to compile, but too few would leave blank rows at the
// end, which a search for an empty repository id would then match. Tag positions carry no fixed
// meaning, as rows fill between two and five slots.
constexpr std::array<CatalogEntry, 16> kBuiltinCatalog{{
    {"lmstudio-community/Qwen3.6-35B-A3B-GGUF", "Qwen3.6 35B A3B (GGUF)",
     "通义 Qwen3.6 MoE；lmstudio 社区量化，默认 Q4_K_M。下载仅走 hf-mirror。",
     "Qwen / lmstudio-community", {"gguf", "chat", "zh", "cn_mirror_ok", "qwen3.6-35b-a3b"}},
    {"lmstudio-community/Qwen3.5-35B-A3B-GGUF", "Qwen3.5 35B A3B (GGUF)",
     "通义 Qwen3.5 MoE；lmstudio 社区量化，默认 Q4_K_M。下载仅走 hf-mirror。",
     "Qwen / lmstudio-community", {"gguf", "chat", "zh", "cn_mirror_ok", "qwen3.5-35b-a3b"}},
    {"lmstudio-community/Qwen3.5-9B-GGUF", "Qwen3.5 9B (GGUF)",
     "Qwen3.5 9B 指令版 GGUF，多量化。国内镜像直连。", "Qwen / lmstudio-community",
     {"gguf", "chat", "zh", "cn_mirror_ok", "qwen3.5-9b"}},
    {"bartowski/zai-org_GLM-4.7-Flash-GGUF", "GLM-4.7 Flash (GGUF)",
     "智谱 GLM-4.7 Flash MoE；bartowski 量化合集。国内镜像可用。", "zai-org / bartowski",
     {"gguf", "chat", "zh", "cn_mirror_ok", "glm-4.7-flash"}},
    {"ggml-org/Step-3.5-Flash-GGUF", "Step-3.5 Flash (GGUF)",
     "阶跃 Step-3.5 Flash MoE；ggml-org 单文件 Q4_K 量化。国内镜像可用。",
     "stepfun-ai / ggml-org", {"gguf", "chat", "cn_mirror_ok", "step-3.5-flash"}},
    {"mradermacher/Kimi-K2.5-BF16-Pruned-20B-GGUF", "Kimi K2.5 Lite（剪枝 20B GGUF）",
     "对应「轻量」诉求：Kimi K2.5 BF16 剪枝约 20B 激活规模的 GGUF（非全量 1T MoE）。国内镜像可用。",
     "Moonshot / mradermacher", {"gguf", "chat", "cn_mirror_ok", "kimi-2.5-lite"}},
    {"ggml-org/gpt-oss-20b-GGUF", "GPT-OSS 20B (GGUF)",
     "OpenAI gpt-oss-20b 官方 GGUF（MXFP4 为主；部分变体文件名含 NVFP4）。单文件。国内镜像可用。",
     "OpenAI / ggml-org", {"gguf", "chat", "en", "cn_mirror_ok", "gpt-oss-20b"}},
    {"ggml-org/gpt-oss-120b-GGUF", "GPT-OSS 120B (GGUF)",
     "OpenAI gpt-oss-120b 官方 GGUF 分片（MXFP4/NVFP4 FP4 族，通常 3 个 .gguf）；创建任务时自动排队下载全部切片。仅 hf-mirror。",
     "OpenAI / ggml-org", {"gguf", "chat", "en", "cn_mirror_ok", "gpt-oss-120b"}},
    {"bartowski/google_gemma-4-26B-A4B-it-GGUF", "Gemma 4 26B A4B IT (GGUF)",
     "Google Gemma 4 26B-A4B 指令版多模态 GGUF（另含 mmproj，主权重按量化挑选）。国内镜像可用。",
     "Google / bartowski", {"gguf", "chat", "cn_mirror_ok", "gemma-4-26b-a4b"}},
    {"bartowski/google_gemma-4-31B-it-GGUF", "Gemma 4 31B IT (GGUF)",
     "Google Gemma 4 31B 指令版 GGUF 多量化。国内镜像可用。", "Google / bartowski",
     {"gguf", "chat", "cn_mirror_ok", "gemma-4-31b"}},
    {"Qwen/Qwen2.5-0.5B-Instruct-GGUF", "Qwen2.5 0.5B Instruct (GGUF)",
     "通义千问 2.5 超小指令模型，GGUF 多量化，适合本机试跑。", "Qwen",
     {"gguf", "chat", "zh", "en"}},
    {"Qwen/Qwen2.5-7B-Instruct-GGUF", "Qwen2.5 7B Instruct (GGUF)",
     "通义千问 2.5 7B 指令模型 GGUF 权重。", "Qwen", {"gguf", "chat", "zh", "en"}},
    {"unsloth/Llama-3.2-3B-Instruct-GGUF", "Llama 3.2 3B Instruct (GGUF)",
     "Meta Llama 3.2 3B 指令版 GGUF（Unsloth 打包）。", "unsloth", {"gguf", "llama", "chat"}},
    {"bartowski/Llama-3.2-3B-Instruct-GGUF", "Llama 3.2 3B Instruct GGUF (bartowski)",
     "Llama 3.2 3B 多量化 GGUF。", "bartowski", {"gguf", "llama"}},
    {"microsoft/Phi-3-mini-4k-instruct-gguf", "Phi-3 Mini 4k Instruct (GGUF)",
     "微软 Phi-3 Mini 指令模型 GGUF。", "microsoft", {"gguf", "chat"}},
    {"TheBloke/Mistral-7B-Instruct-v0.2-GGUF", "Mistral 7B Instruct v0.2 (GGUF)",
     "Mistral 7B 指令版 GGUF（TheBloke）。", "TheBloke", {"gguf", "mistral", "chat"}},
}};

// Copies the filled slots in order and drops the empty ones: the Mistral row fills three of five
// slots, so it yields "gguf", "mistral", "chat".
std::vector<std::string> CatalogEntry::tags() const {
  std::vector<std::string> out;
  for (auto t : tag_slots) {
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Scans linearly and compares case-sensitively, so "qwen/qwen2.5-7b-instruct-gguf" finds nothing.
// The pointer refers to static storage: it stays valid for the whole run and must not be freed.
const CatalogEntry* find_catalog_entry(std::string_view hf_repo) {
  for (const auto& e : kBuiltinCatalog) {
    if (e.hf_repo == hf_repo) return &e;
  }
  return nullptr;
}

}  // namespace norvix
