// The file-name rule, the GGUF choice and its family tables, the split-file
// expansion, the MLX folder selection and the quantization names.
#include "hub/repo_files.h"

#include <gtest/gtest.h>

namespace norvix {
namespace {

using Paths = std::vector<std::string>;

// Covers length, separators, reserved names and the wording of each refusal, which is compared
// exactly.
TEST(DownloadFileName, Rule) {
  struct Case {
    std::string name;
    const char* error;  // null: passes
  };
  // Length is counted after trimming: 512 letters between two blanks pass, 513 letters fail. The
  // name with a NUL needs its explicit length of 3, or the string would end after "a". The
  // manifest name is refused in any letter case, and so is its lock file, while "..." is an
  // ordinary name.
  const Case cases[] = {
      {std::string(512, 'a'), nullptr},
      {" " + std::string(512, 'a') + " ", nullptr},
      {std::string(513, 'a'), "无效或过长文件名"},
      {"   ", "无效或过长文件名"},
      {"a/b.gguf", "文件名不能含路径分隔符"},
      {"a\\b.gguf", "文件名不能含路径分隔符"},
      {std::string("a\0b", 3), "文件名不能含路径分隔符"},
      {"..", "非法文件名"},
      {".", "非法文件名"},
      {"...", nullptr},
      {"__norvix_download_manifest.json", "非法文件名"},
      {"__NORVIX_Download_Manifest.JSON", "非法文件名"},
      {".__norvix_download_manifest.json.norvix-lock", "非法文件名"},
      {"odd name #1 100%.gguf", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_download_file_name(c.name);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidArgument);
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

// An unset preference and an empty one are different inputs: unset uses the family's table, empty
// skips the table and takes the longest path.
TEST(GgufChoice, CandidatesOrderPreferenceAndFamilies) {
  struct Case {
    const char* what;
    Paths paths;
    std::string repo;
    std::optional<std::string> quant;
    std::optional<std::string> chosen;
  };
  // Q8_0 is listed first, so getting Q4_K_M by default shows that the table's order decides and
  // not the listing's.
  const Paths two = {"m-Q8_0.gguf", "m-Q4_K_M.gguf"};
  // Preferences match in any case and with a hyphen for an underscore: "q8-0" finds m-Q8_0.gguf.
  // The repository name selects the table, so the same BF16 and IQ2_XXS pair is ranked differently
  // with and without "Flash". The extension is case-sensitive, which is why m.GGUF leaves nothing
  // to choose.
  const Case cases[] = {
      {"default table", two, "org/m", std::nullopt, "m-Q4_K_M.gguf"},
      {"preference q8-0", two, "org/m", "q8-0", "m-Q8_0.gguf"},
      {"preference Q8_0 upper", two, "org/m", "Q8_0", "m-Q8_0.gguf"},
      {"preference no candidate has falls to the table", two, "org/m", "q6_k", "m-Q4_K_M.gguf"},
      {"empty preference: first (longest) candidate", {"m-Q4_K_M.gguf", "m-Q8_0-long.gguf"}, "org/m", "",
       "m-Q8_0-long.gguf"},
      {"no token: longest path", {"a.gguf", "abcdef.gguf", "abc.gguf"}, "org/m", std::nullopt, "abcdef.gguf"},
      {"fp4 family", {"m-Q4_K_M.gguf", "m-MXFP4.gguf"}, "ggml-org/gpt-oss-20b-GGUF", std::nullopt, "m-MXFP4.gguf"},
      {"glm flash reaches iq2_xxs before bf16", {"m-BF16.gguf", "m-IQ2_XXS.gguf"}, "x/GLM-4.7-Flash", std::nullopt,
       "m-IQ2_XXS.gguf"},
      {"glm without flash: default table, bf16 last", {"m-BF16.gguf", "m-IQ2_XXS.gguf", "m-Q8_0.gguf"}, "x/glm-4.7",
       std::nullopt, "m-Q8_0.gguf"},
      {"mmproj, imatrix and test folder are never candidates",
       {"mmproj-Q4_K_M.gguf", "imatrix-Q4_K_M.gguf", "sub/test/m-Q4_K_M.gguf", "m.GGUF"}, "org/m", std::nullopt,
       std::nullopt},
      {"root test.gguf is a candidate", {"test.gguf"}, "org/m", std::nullopt, "test.gguf"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_gguf_file(c.paths, c.repo, c.quant), c.chosen) << c.what;
}

// The total in the name drives the expansion: "-of-00003" yields parts 1 to 3 in number order,
// whatever the listing's order or the part asked for.
TEST(GgufParts, ASplitFileIsPlannedWholeFromAnyPart) {
  const Paths all = {"b-00002-of-00003.gguf", "b-00001-of-00003.gguf", "b-00003-of-00003.gguf", "b-Q8_0.gguf"};
  const Paths parts = {"b-00001-of-00003.gguf", "b-00002-of-00003.gguf", "b-00003-of-00003.gguf"};
  EXPECT_EQ(expand_gguf_parts("b-00001-of-00003.gguf", all), parts);
  EXPECT_EQ(expand_gguf_parts("b-00003-of-00003.gguf", all), parts);
  // A part the listing lacks is planned too: its download fails rather than
  // the file being recorded without it.
  EXPECT_EQ(expand_gguf_parts("b-00002-of-00003.gguf", {"b-00001-of-00003.gguf", "b-00002-of-00003.gguf"}), parts);
  EXPECT_EQ(expand_gguf_parts("b-00001-of-00001.gguf", {"b-00001-of-00001.gguf"}), Paths{"b-00001-of-00001.gguf"});
  // A name without a part suffix stands for itself, even when split files are listed beside it.
  EXPECT_EQ(expand_gguf_parts("b-Q8_0.gguf", all), Paths{"b-Q8_0.gguf"});
}

TEST(MlxBundle, SelectionOrder) {
  // The weight parts are listed in reverse and must come out in number order, after the
  // configuration, tokenizer and index. README.md and the nested config.json are left out.
  const Paths listing = {"model-00002-of-00002.safetensors", "model-00001-of-00002.safetensors",
                         "model.safetensors.index.json",     "tokenizer.json",
                         "chat_template.jinja",              "config.json",
                         "sub/config.json",                  "README.md"};
  EXPECT_EQ(select_mlx_bundle(listing),
            (Paths{"config.json", "tokenizer.json", "model.safetensors.index.json", "model-00001-of-00002.safetensors",
                   "model-00002-of-00002.safetensors", "chat_template.jinja"}));
  // No bundle is returned unless config.json, in exactly this case, and the weights both lie at
  // the top level.
  EXPECT_FALSE(select_mlx_bundle({"Config.json", "model.safetensors"}));
  EXPECT_FALSE(select_mlx_bundle({"config.json", "sub/model.safetensors"}));
}

TEST(QuantizationNames, LabelsAndRanks) {
  struct Label {
    const char* name;
    const char* label;
  };
  // MXFP4 wins over the Q4_K_M in the same name, and the short form Q4KM is spelled out. When no
  // known token is found, the label is the file name without folder and extension, in upper case
  // with separators as blanks.
  const Label labels[] = {
      {"m-MXFP4-Q4_K_M.gguf", "MXFP4"},
      {"m-nvfp4.gguf", "NVFP4"},
      {"m-Q4KM.gguf", "Q4_K_M"},
      {"dir/model-IQ4_XS.gguf", "MODEL IQ4 XS"},
      {"m-q4_0.gguf", "Q4_0"},
  };
  for (const auto& l : labels) EXPECT_EQ(gguf_quantization_label(l.name), l.label) << l.name;
  struct Rank {
    const char* text;
    int rank;
  };
  // A lower rank is preferred. q4_k_s has to be told apart from the other q4 names: a bare "q4"
  // match would give it 0 instead of 1.
  const Rank ranks[] = {{"Q4", 0}, {"q4", 0}, {"q4_k_s", 1}, {"Q5_K_M", 2}, {"q8_0", 3}, {"q4_0", 0}, {"q4_k_m", 0}};
  for (const auto& r : ranks) EXPECT_EQ(quantization_preference_rank(r.text), r.rank) << r.text;
}

}  // namespace
}  // namespace norvix
