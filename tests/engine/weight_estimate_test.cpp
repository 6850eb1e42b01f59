/*
 * Checks the estimate, in MiB, of what a model's weights take, and the runtime slack that goes
 * with it. The first tests cover the name alone: token matching, then the size table built on it.
 * The folder tests lay out weight files in a temporary directory and pass the folder with a name
 * hint, so that bytes on disk, named sizes, floors and caps meet in one number. The last test
 * drives the slack through an environment variable. Expected values are exact, so a changed
 * factor, table entry or rounding shows up here.
 */
#include "engine/weight_estimate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
// 64-bit on purpose: 20480 * kMiB is 20 GiB, which would overflow 32-bit arithmetic.
constexpr std::uint64_t kMiB = 1ull << 20;

// Sparse files: the size is real, the disk blocks are not.
void sparse_file(const fs::path& path, std::uint64_t bytes) {
  fs::create_directories(path.parent_path());
  test::write_file(path, "");
  // resize_file needs an existing file, hence the empty one written first; the grown part reads as
  // zeros.
  fs::resize_file(path, bytes);
}

// A marker counts only when no letter or digit touches it: "a8b", "18b" and "8bit" all fail for
// "8b". Case is ignored, and a rejected hit does not end the search: "x18b 8b" fails at 18b, then
// matches the second 8b.
TEST(WeightEstimateTest, TokenBoundaries) {
  struct Case {
    const char* text;
    const char* marker;
    bool found;
  };
  const Case cases[] = {
      {"qwen3-8b-mlx", "8b", true},  {"qwen3-a8b", "8b", false},  {"qwen-18b", "8b", false},
      {"qwen3-30b-a3b", "3b", false}, {"x18b 8b", "8b", true},     {"8b", "8B", true},
      {"phi-3.5b", "3.5b", true},     {"model-8bit", "8b", false}, {"", "8b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(contains_token(c.text, c.marker), c.found) << c.text << " " << c.marker;
}

// Either the hint or the file name may carry the size: "model" says nothing, so 5500 comes from
// the 8b in the gguf name. `matched` tells a recognised size from the 10000 default.
TEST(WeightEstimateTest, NameRules) {
  struct Case {
    const char* hint;
    const char* file;
    std::uint64_t mib;
    bool matched;
  };
  const Case cases[] = {
      {"Qwen/Qwen3-30B-A3B", "", 22000, true},  // a3b is not the token 3b
      {"Qwen3.6-35B-A3B-4bit", "", 16000, true},
      {"qwen3.5-35b-a4b", "", 16000, true},
      {"mixtral_MoE_32b", "", 18000, true},
      {"openai/gpt-oss-20b", "", 14000, true},
      {"Phi_3.5B", "", 3200, true},
      {"model", "llama-3.1-8b-q4.gguf", 5500, true},
      {"x", "qwen2.5-0.5b.gguf", 1000, true},
      {"mystery-model", "weights.gguf", 10000, false},
  };
  for (const Case& c : cases) {
    const NameEstimate e = estimate_weights_mib_from_name(c.hint, c.file);
    EXPECT_EQ(e.mib, c.mib) << c.hint;
    EXPECT_EQ(e.matched, c.matched) << c.hint;
  }
}

TEST(WeightEstimateTest, MissingPathFallsBackToTheName) {
  EXPECT_EQ(model_weight_mib("/nonexistent/place", "some-model-1b"), 1000u);
  EXPECT_EQ(model_weight_mib("/nonexistent/place", "mystery"), 10000u);
}

// A small folder is as large as its weights unless its name names a larger
// size; only a folder with no weights at all falls back to the name's 10000.
TEST(WeightEstimateTest, SmallFolderWithoutSizeMarkerComesFromItsBytes) {
  const struct {
    std::string folder;
    std::uint64_t weight_bytes;  // 0: config.json only
    std::uint64_t mib;
  } cases[] = {
      {"my-model", 28 * 1024, 512},                  // a few KiB: the 512 floor
      {"org__SmolLM-135M-Instruct", 150 * kMiB, 512},  // 202 MiB, floored
      {"org__gemma-270m", 250 * kMiB, 512},            // 337 MiB, floored
      {"org__small-1b", 100 * kMiB, 1000},             // the named size still raises it
      {"org__tiny-0.5b", 200 * kMiB, 1000},
      {"empty-folder", 0, 10000},                      // nothing on disk: the name's guess
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // Written in every case, so the zero-byte case is an existing folder without weights, not a
    // missing path.
    test::write_file(dir / c.folder / "config.json", "{}");
    if (c.weight_bytes > 0) sparse_file(dir / c.folder / "model.safetensors", c.weight_bytes);
    EXPECT_EQ(model_weight_mib(dir / c.folder, c.folder), c.mib) << c.folder;
  }
}

TEST(WeightEstimateTest, LargeFolderIsBoundedByTheNamedSize) {
  test::TempDir dir;
  sparse_file(dir / "org__Model-7B/model.safetensors", 20480 * kMiB);
  // p = 21708; 3 x 5500 < p, so min(2 x 5500, p).
  EXPECT_EQ(model_weight_mib(dir / "org__Model-7B", "org/Model-7B"), 11000u);

  // The same bytes with no size in the name have no bound: 20480 x 1.06 = 21708.8, cut to 21708.
  sparse_file(dir / "unnamed/model.safetensors", 20480 * kMiB);
  EXPECT_EQ(model_weight_mib(dir / "unnamed", "unnamed"), 21708u);
}

TEST(WeightEstimateTest, SmallEmbeddingModel) {
  test::TempDir dir;
  sparse_file(dir / "bge-0.5b-embedding/model.safetensors", 100 * kMiB);
  // max(135, 1000) = 1000; the embedding cap max(3048, 2000) leaves it.
  EXPECT_EQ(model_weight_mib(dir / "bge-0.5b-embedding", "bge-0.5b-embedding"), 1000u);

  sparse_file(dir / "big-embedding/model.safetensors", 20480 * kMiB);
  // No size marker: 6000 assumed, capped at max(6000 + 2048, 2 x 6000).
  EXPECT_EQ(model_weight_mib(dir / "big-embedding", "big-embedding"), 12000u);
}

// The hard link, the file symlink and the directory loop all lead to the same 1000 MiB; counting
// any of them again would give at least 2120.
TEST(WeightEstimateTest, EachFileCountsOnceAndLoopsEnd) {
  test::TempDir dir;
  const fs::path model = dir / "plain";
  sparse_file(model / "model.safetensors", 1000 * kMiB);
  fs::create_hard_link(model / "model.safetensors", model / "copy.safetensors");
  fs::create_directories(model / "sub");
  fs::create_symlink(model / "model.safetensors", model / "sub/link.safetensors");
  fs::create_directory_symlink(model, model / "sub/loop");
  test::write_file(model / "README.md", "not a weight");
  EXPECT_EQ(model_weight_mib(model, "plain"), 1060u);  // 1000 x 1.06
}

TEST(WeightEstimateTest, BinFilesCountOnlyWithoutPrimaryWeights) {
  test::TempDir dir;
  sparse_file(dir / "legacy/pytorch_model.bin", 1000 * kMiB);
  EXPECT_EQ(model_weight_mib(dir / "legacy", "legacy"), 1060u);
  // Added after the first check, since its presence changes the rule: the .bin drops out and 2000
  // x 1.06 = 2120 remains, where a sum of both would be 3180.
  sparse_file(dir / "legacy/model.npz", 2000 * kMiB);
  EXPECT_EQ(model_weight_mib(dir / "legacy", "legacy"), 2120u);
}

TEST(WeightEstimateTest, SealedManifestNamesTheWeights) {
  test::TempDir dir;
  const fs::path model = dir / "task";
  sparse_file(model / "a.safetensors", 1000 * kMiB);
  sparse_file(model / "old/b.safetensors", 1000 * kMiB);
  // Replaces the manifest and estimates again over the same two files. 1060 means only
  // a.safetensors was counted, 2120 that the folder walk found both.
  const auto manifest = [&](const std::string& text) {
    test::write_file(model / "__norvix_download_manifest.json", text);
    return model_weight_mib(model, "task");
  };
  // The size comes from the disk, not from expected_bytes, which says 1 here. config.json is
  // listed but absent, and that does not void the manifest, unlike the missing weight file below.
  EXPECT_EQ(manifest(R"({"version":1,"completed":true,"artifacts":[{"name":"a.safetensors","expected_bytes":1},)"
                     R"({"name":"config.json","expected_bytes":2}]})"),
            1060u);
  // The positional array form of a sealed manifest gives the same result.
  EXPECT_EQ(manifest(R"([1,true,[["a.safetensors",0]]])"), 1060u);
  // Not sealed, a listed file missing, or a name leaving the folder: walk the folder.
  EXPECT_EQ(manifest(R"({"version":1,"completed":false,"artifacts":[{"name":"a.safetensors","expected_bytes":1}]})"),
            2120u);
  EXPECT_EQ(manifest(R"({"version":1,"completed":true,"artifacts":[{"name":"gone.safetensors","expected_bytes":1}]})"),
            2120u);
  EXPECT_EQ(manifest(R"({"version":1,"completed":true,"artifacts":[{"name":"../x.safetensors","expected_bytes":1}]})"),
            2120u);
}

// Neither "alias" nor "x" names a size, and 10 MiB of weights would end at the 512 floor. The 9500
// can only come from 14B in the name of the folder the symlink resolves to.
TEST(WeightEstimateTest, CanonicalNamesJoinTheHint) {
  test::TempDir dir;
  sparse_file(dir / "Qwen-14B/model.safetensors", 10 * kMiB);
  fs::create_directory_symlink(dir / "Qwen-14B", dir / "alias");
  EXPECT_EQ(model_weight_mib(dir / "alias", "x"), 9500u);
}

TEST(WeightEstimateTest, RuntimeSlack) {
  test::ScopedEnv env;
  // Unset first, so that a value inherited from the shell cannot change the defaults checked next.
  env.set("VESMAR_ACTIVATION_KV_SLACK_MB", std::nullopt);
  EXPECT_EQ(activation_kv_slack_mib("qwen3-8b"), 4096u);
  EXPECT_EQ(activation_kv_slack_mib("BAAI/bge-m3"), 1024u);
  EXPECT_EQ(activation_kv_slack_mib("nomic-ai/nomic-embed-text"), 1024u);
  struct Case {
    const char* value;
    const char* model;
    std::uint64_t slack;
  };
  // Surrounding spaces are accepted. Text that is no number, or a value too small (100) or too
  // large (200000), leaves the 4096 default. An embedding or reranker model takes an accepted
  // override too, as 600 shows, but 131072 still yields 1024 for e5-large.
  const Case cases[] = {
      {" 8192 ", "qwen3-8b", 8192}, {"100", "qwen3-8b", 4096},    {"200000", "qwen3-8b", 4096},
      {"abc", "qwen3-8b", 4096},    {"600", "bge-reranker", 600}, {"131072", "e5-large", 1024},
  };
  for (const Case& c : cases) {
    env.set("VESMAR_ACTIVATION_KV_SLACK_MB", c.value);
    EXPECT_EQ(activation_kv_slack_mib(c.model), c.slack) << c.value << " " << c.model;
  }
}

}  // namespace
}  // namespace norvix
