/*
 * Pins down the rules that read a model's size label, capability and quantization tags out of its
 * names, and the built-in catalog. The rules are plain text matches tried in a fixed order, so the
 * tables hold names that more than one rule could claim. No model file is opened.
 */
#include <gtest/gtest.h>

#include <set>

#include "engine/model_catalog.h"
#include "engine/model_heuristics.h"

namespace norvix {
namespace {

TEST(ParameterSizeLabelTest, FirstMatchingRuleWins) {
  // Specific rules come first: "35B-A3B" wins over "35B". Labels are size classes, so 14B reads
  // "13B" and 31B reads "31B~34B", and a dash means that no rule matched.
  const std::pair<std::string, std::string> cases[] = {
      {"Qwen3.6-35B-A3B", "35B-A3B"}, {"qwen3.5-35b", "35B"},     {"gpt-oss-20b", "20B"},
      {"Kimi-20B", "—"},               {"Llama 3.2 3B", "3B"},    {"Qwen2.5-72B", "—"},
      {"Phi-3-mini-4k", "small"},      {"Qwen2.5-14B", "13B"},    {"gemma-4-26B-A4B", "26B-A4B"},
      {"GPT-OSS-120B", "120B"},        {"Qwen2.5-0.5B", "0.5B"},  {"gemma-31B", "31B~34B"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(parameter_size_label(name), label) << name;
}

TEST(DetectModelCapabilityTest, RealtimeBeforeVisionBeforeText) {
  const struct {
    std::vector<std::string_view> texts;
    ModelCapability cap;
  } cases[] = {
      {{"org/Some-VLM"}, ModelCapability::VisionChat},
      {{"Qwen2.5-VL-7B"}, ModelCapability::VisionChat},
      {{"facebook/SAM3", "vision"}, ModelCapability::VisionRealtime},
      {{"realtime", "video"}, ModelCapability::TextOnly},  // joined with a blank, not a dash
      {{"realtime-video"}, ModelCapability::VisionRealtime},
      {{"Qwen2.5-7B-Instruct"}, ModelCapability::TextOnly},
      {{}, ModelCapability::TextOnly},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_model_capability(c.texts), c.cap) << (c.texts.empty() ? "" : c.texts[0]);
  }
}

TEST(QuantizationTagsTest, LabelsFromFileNames) {
  using V = std::vector<std::string>;
  const V defaults{"Q4_K_M", "Q5_K_M", "MXFP4", "NVFP4", "Q8_0"};
  // Two spellings of one format give a single tag, and the tags follow a fixed order, not the
  // order in the name. A name without a known format gets the defaults.
  const std::pair<std::string, V> cases[] = {
      {"model-q4_k_m-Q4KM.gguf", {"Q4_K_M"}},
      {"plain.gguf", defaults},
      {"gpt-oss-MXFP4-q8_0.gguf", {"MXFP4", "Q8_0"}},
      {"x-q6_k-nvfp4-Q3_K_M.gguf", {"NVFP4", "Q3_K_M", "Q6_K"}},
  };
  for (const auto& [name, tags] : cases) EXPECT_EQ(quantization_tags_from_file_name(name), tags) << name;
  EXPECT_EQ(quantization_formats_for("ggml-org/GPT-OSS-20b-GGUF"),
            (V{"MXFP4", "NVFP4", "Q4_K_M", "Q5_K_M", "Q8_0"}));
}

TEST(BuiltinCatalogTest, SixteenDistinctRowsWithTags) {
  std::set<std::string_view> repos;
  for (const auto& row : kBuiltinCatalog) {
    repos.insert(row.hf_repo);
    EXPECT_FALSE(row.tags().empty());
    EXPECT_EQ(row.tags().front(), "gguf");
  }
  EXPECT_EQ(repos.size(), 16u);
  EXPECT_EQ(kBuiltinCatalog[5].name, "Kimi K2.5 Lite（剪枝 20B GGUF）");
  EXPECT_EQ(kBuiltinCatalog[13].tags(), (std::vector<std::string>{"gguf", "llama"}));
  // The lookup returns a pointer into the table itself and is case-sensitive, as the lower-case
  // form below shows.
  EXPECT_EQ(find_catalog_entry("Qwen/Qwen2.5-7B-Instruct-GGUF"), &kBuiltinCatalog[11]);
  EXPECT_EQ(find_catalog_entry("qwen/qwen2.5-7b-instruct-gguf"), nullptr);
}

}  // namespace
}  // namespace norvix
