/*
 * Builds small model libraries in temporary directories and checks the records a scan makes of
 * them, then the layers that use those records: catalog entries, lookup by id, capability and path
 * validation. Most tests write files first and scan afterwards through `Library`, whose validator
 * looks only at path text, so four-byte weights will do. The validation test and the last test run
 * the real file checks instead. The last test also swaps the process-wide library root, which it
 * has to put back before its assertions.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "downloads/manifest.h"
#include "engine/local_model_scan.h"
#include "engine/model_lookup.h"
#include "endpoints/hub_endpoints.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {
namespace fs = std::filesystem;
using test::write_file;

// The default mirror of the process's Hub setting: tests run against a closed
// loopback Hub, so a built-in address in a record shows up as a mismatch.
std::string configured_mirror() {
  const std::string mirror = hub_endpoints_or_builtin().mirror;
  // Without this check, a Hub setting equal to the built-in one would let the download_url
  // expectations pass even if a record had used the built-in address.
  EXPECT_NE(mirror, HubEndpoints{}.mirror);
  return mirror;
}

// A library under a temporary root whose validation refuses any path that
// mentions "broken", so tests see where the validation result lands.
struct Library {
  test::TempDir dir;
  // Initialised from `dir`, so it has to stay declared after it. The folder's name matters too: a
  // model lying directly in the root gets the id "models".
  fs::path root = dir.path() / "models";
  Library() { fs::create_directories(root); }
  ModelLibrary library() const {
    // Only the text of the path is tested and no file is opened, so "GGUF" alone passes as a
    // weight file.
    return {root, [](const std::string& p) {
              if (p.find("broken") != std::string::npos) return LocalValidation{false, "bad: " + p};
              return LocalValidation{};
            }};
  }
  // Reads the disk anew at each call, so files have to be written before it.
  std::vector<ModelMetadata> scan() const { return scan_local_model_dirs(library()); }
};

// The pointer leads into `list`, so the vector must be a named one that outlives it; passing
// `scan()` directly would leave it dangling. Gives nullptr when no id matches, hence the ASSERT_NE
// before each use.
const ModelMetadata* by_id(const std::vector<ModelMetadata>& list, const std::string& id) {
  for (const auto& m : list) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

TEST(LocalModelScanTest, RootMlxFolderAndCatalogRepositoryFolder) {
  Library lib;
  write_file(lib.root / "config.json", "{}");
  write_file(lib.root / "a.safetensors", "x");
  write_file(lib.root / "b.SafeTensors", "xy");
  write_file(lib.root / "Qwen__Qwen2.5-7B-Instruct-GGUF" / "qwen2.5-7b-instruct-q4_k_m.gguf", "GGUF");
  const auto list = lib.scan();
  ASSERT_EQ(list.size(), 2u);

  const auto* root = by_id(list, "models");
  ASSERT_NE(root, nullptr);
  // 1 + 2 bytes: both weight files count, whatever the case of their extension, and the 2 bytes of
  // config.json do not.
  EXPECT_EQ(root->size_bytes, 3u);
  EXPECT_EQ(root->quantization_formats, std::vector<std::string>{"mlx"});
  EXPECT_FALSE(root->hf_repo);
  EXPECT_EQ(root->local_path, fs::canonical(lib.root).string());

  // The double underscore in the folder name stands for the slash of the repository id. With a
  // single GGUF file in the folder, the id carries no "#file" suffix.
  const auto* qwen = by_id(list, "Qwen/Qwen2.5-7B-Instruct-GGUF");
  ASSERT_NE(qwen, nullptr);
  EXPECT_EQ(qwen->name, "Qwen2.5 7B Instruct (GGUF)");
  EXPECT_EQ(qwen->description, "通义千问 2.5 7B 指令模型 GGUF 权重。");
  EXPECT_EQ(qwen->author, "Qwen");
  EXPECT_EQ(qwen->quantization_formats, std::vector<std::string>{"Q4_K_M"});
  EXPECT_EQ(qwen->parameters, "7B");
  EXPECT_EQ(qwen->hf_repo, "Qwen/Qwen2.5-7B-Instruct-GGUF");
  EXPECT_EQ(qwen->download_url, configured_mirror() + "/Qwen/Qwen2.5-7B-Instruct-GGUF");
  EXPECT_EQ(qwen->size_bytes, 4u);
}

TEST(LocalModelScanTest, ShardsUpperCaseExtensionsAndValidation) {
  Library lib;
  write_file(lib.root / "org__split" / "m-00002-of-00002.gguf", "GGUF2");
  write_file(lib.root / "org__split" / "m-00001-of-00002.gguf", "GGUF1");
  write_file(lib.root / "upper__only" / "MODEL.GGUF", "GGUF");
  write_file(lib.root / "LOOSE-broken.GGUF", "GGUF");
  write_file(lib.root / "notes.txt", "x");
  fs::create_directories(lib.root / "org__empty");
  const auto list = lib.scan();
  // The loose file and the two shards. An upper-case extension is accepted for a file in the root
  // but not inside a repository folder, so upper__only gives no record, and neither do notes.txt
  // and the empty folder.
  ASSERT_EQ(list.size(), 3u);

  EXPECT_EQ(list[0].id, "LOOSE-broken");  // byte order: upper case before lower case
  EXPECT_EQ(list[0].author, "local");
  EXPECT_FALSE(list[0].file_valid);
  EXPECT_NE(list[0].file_validation_error->find("LOOSE-broken.GGUF"), std::string::npos);
  EXPECT_EQ(list[0].description, "本机 GGUF：LOOSE-broken.GGUF");

  // Several GGUF files in one folder each become a record, told apart by "#" and the file name.
  // They come out in name order, although the second shard was written first.
  EXPECT_EQ(list[1].id, "org/split#m-00001-of-00002.gguf");
  EXPECT_EQ(list[1].name, "split · m-00001-of-00002.gguf");
  EXPECT_EQ(list[2].id, "org/split#m-00002-of-00002.gguf");
  EXPECT_EQ(list[1].author, "org");
  EXPECT_TRUE(list[1].file_valid);
  EXPECT_FALSE(list[1].file_validation_error);
}

TEST(LocalModelScanTest, MlxRepositoryFolderAndNameOrder) {
  Library lib;
  write_file(lib.root / "mlx-community__Qwen2-VL-2B" / "config.json", "{}");
  write_file(lib.root / "mlx-community__Qwen2-VL-2B" / "model.safetensors", "12345");
  write_file(lib.root / "bartowski__zai-org_GLM-4.7-Flash-GGUF" / "glm-q8_0.gguf", "GGUF");
  write_file(lib.root / "aaa.gguf", "GGUF");
  const auto list = lib.scan();
  ASSERT_EQ(list.size(), 3u);
  // The order is that of the display names, not of the ids: by id, "aaa" would come first, while
  // by name 'G' < 'Q' < 'a' puts it last.
  EXPECT_EQ(list[0].name, "GLM-4.7 Flash (GGUF)");
  EXPECT_EQ(list[1].name, "Qwen2-VL-2B");
  EXPECT_EQ(list[2].name, "aaa");
  EXPECT_EQ(list[1].size_bytes, 5u);
  // The config.json here is an empty object, so the capability can only come from the "VL" in the
  // name.
  EXPECT_EQ(list[1].capability, ModelCapability::VisionChat);
  EXPECT_EQ(list[1].tags, (std::vector<std::string>{"local", "mlx"}));
  EXPECT_EQ(list[1].description, "");
  EXPECT_EQ(list[1].hf_repo, "mlx-community/Qwen2-VL-2B");
}

// What the folder's files say counts beside the name: a folder the workers
// load as vision-language takes pictures under any name, and an encoder-only
// checkpoint is an embedding model. The file rules hold for the folder at
// the library root as for a repository folder.
TEST(LocalModelScanTest, FolderFilesDecideVisionAndEmbedding) {
  // A vision_config counts only as an object: the string "none" leaves the model text-only. Either
  // processor file beside a readable config.json gives VisionChat, but beside one that does not
  // parse it changes nothing. Capitals in model_type do not matter, as XLM-RoBERTa shows.
  const struct {
    const char* name;
    const char* config;
    const char* extra_file;  // nullptr: none
    ModelCapability capability;
    const char* architecture;
  } cases[] = {
      {"TinyRoad-VL-2B-Instruct-4bit", R"({"model_type": "qwen2_vl", "vision_config": {"depth": 1}})", nullptr,
       ModelCapability::VisionChat, "llm"},
      {"Road-2B-4bit", R"({"model_type": "qwen2_vl"})", "preprocessor_config.json", ModelCapability::VisionChat, "llm"},
      {"Road-2B-proc", R"({"model_type": "x"})", "processor_config.json", ModelCapability::VisionChat, "llm"},
      {"Road-2B-text", R"({"model_type": "qwen2", "vision_config": "none"})", nullptr, ModelCapability::TextOnly, "llm"},
      {"Road-2B-broken-json", R"({"vision_config": {)", "preprocessor_config.json", ModelCapability::TextOnly, "llm"},
      {"bge-small-en-v1.5", R"({"model_type": "bert", "hidden_size": 384})", nullptr, ModelCapability::TextOnly,
       "embedding"},
      {"Road-encoder", R"({"model_type": "XLM-RoBERTa"})", nullptr, ModelCapability::TextOnly, "embedding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Library lib;
    const fs::path repo = lib.root / (std::string("org__") + c.name);
    write_file(repo / "config.json", c.config);
    write_file(repo / "model.safetensors", "12345");
    if (c.extra_file) write_file(repo / c.extra_file, "{}");
    // The same files at the library root.
    Library flat;
    // The root folder is called "models" in every case, so its name gives no hint and the files
    // alone must decide. It gets no weights: config.json is enough for the folder to be listed.
    write_file(flat.root / "config.json", c.config);
    if (c.extra_file) write_file(flat.root / c.extra_file, "{}");
    for (const auto& list : {lib.scan(), flat.scan()}) {
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].capability, c.capability);
      EXPECT_EQ(list[0].architecture, c.architecture);
      const bool tagged = std::ranges::find(list[0].tags, "embedding") != list[0].tags.end();
      EXPECT_EQ(tagged, std::string_view(c.architecture) == "embedding");
    }
    // The lookup by repository id has to agree with the scan. The model list is left empty, so the
    // answer cannot come from there.
    EXPECT_EQ(resolve_model_capability({lib.library(), {}}, std::string("org/") + c.name), c.capability);
  }
  // A config.json too large to be a model's configuration is not read.
  Library big;
  // The padding is 5 × 1,048,576 = 5,242,880 characters, which takes the file over the size limit
  // although its JSON is well formed.
  write_file(big.root / "org__Huge" / "config.json",
             R"({"vision_config": {}, "pad": ")" + std::string(5u << 20, 'x') + R"("})");
  EXPECT_EQ(big.scan().at(0).capability, ModelCapability::TextOnly);
}

TEST(LocalModelScanTest, UnreadableRootAndNonUtf8Names) {
  Library lib;
  // A missing root gives an empty list rather than an exception.
  EXPECT_TRUE(scan_local_model_dirs({lib.root / "missing", lib.library().validate}).empty());
  write_file(lib.root / "bad\xff" "name__x" / "w.gguf", "GGUF");
  write_file(lib.root / "\xfe.gguf", "GGUF");
  const auto list = lib.scan();
  ASSERT_EQ(list.size(), 2u);
  // The invalid byte in the folder name becomes U+FFFD, the bytes EF BF BD, so the id is valid
  // UTF-8. A file whose whole stem is invalid gets the fixed id "local-model" instead.
  EXPECT_NE(by_id(list, "bad\xEF\xBF\xBDname/x"), nullptr);
  EXPECT_NE(by_id(list, "local-model"), nullptr);
}

TEST(CatalogRecordTest, LocalCopyAndValidationComeFromTheLibrary) {
  Library lib;
  // Chosen by position: the id expectation below fails if the catalog's rows are reordered.
  const auto& row = kBuiltinCatalog[6];  // gpt-oss-20b
  auto m = model_metadata_from_catalog_entry(row, lib.library());
  EXPECT_EQ(m.id, "ggml-org/gpt-oss-20b-GGUF");
  EXPECT_EQ(m.parameters, "20B");
  EXPECT_EQ(m.quantization_formats.front(), "MXFP4");
  EXPECT_FALSE(m.local_path);
  EXPECT_TRUE(m.file_valid);
  EXPECT_EQ(m.max_context_length, 8192u);
  EXPECT_EQ(m.download_url, configured_mirror() + "/ggml-org/gpt-oss-20b-GGUF");

  const fs::path dir = lib.root / "ggml-org__gpt-oss-20b-GGUF";
  write_file(dir / "b-broken.gguf", "GGUF");
  write_file(dir / "a-broken.gguf", "GGUF");
  write_file(dir / "0.GGUF", "GGUF");  // upper-case extension is not a copy
  m = model_metadata_from_catalog_entry(row, lib.library());
  // The smallest file name wins, not the first one written. "0.GGUF" would sort before it, so this
  // also shows that the file was passed over.
  EXPECT_EQ(m.local_path, (dir / "a-broken.gguf").string());
  EXPECT_FALSE(m.file_valid);
  EXPECT_TRUE(m.file_validation_error);
}

TEST(ModelLookupTest, LocalIdThenRepositoryThenListedCopyThenGuess) {
  Library lib;
  write_file(lib.root / "org__split" / "b.gguf", "GGUF");
  write_file(lib.root / "org__split" / "a.gguf", "GGUF");
  write_file(lib.root / "loose-llava.gguf", "GGUF");
  ModelSources sources{lib.library(), {}};

  auto hit = find_model_by_id(sources, "loose-llava");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->capability, ModelCapability::VisionChat);

  // No record has this exact id, since the two files are "org/split#a.gguf" and
  // "org/split#b.gguf"; the match is made on the repository.
  hit = find_model_by_id(sources, "org/split");  // by repository, smallest path first
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->id, "org/split#a.gguf");

  // A catalog id without a local copy is not found; with one, it is.
  EXPECT_FALSE(find_model_by_id(sources, "Qwen/Qwen2.5-7B-Instruct-GGUF"));
  sources.model_list = [&]() -> Result<std::vector<ModelMetadata>> {
    auto list = catalog_model_list(sources.library);
    // Row 11 has to be the Qwen2.5 7B entry looked up below. The path does not exist on disk: a
    // listed copy is returned as the list gives it.
    list[11].local_path = "/elsewhere/q.gguf";
    return list;
  };
  hit = find_model_by_id(sources, "Qwen/Qwen2.5-7B-Instruct-GGUF");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->local_path, "/elsewhere/q.gguf");

  // A list that fails counts as no match, and the error does not reach the caller.
  sources.model_list = []() -> Result<std::vector<ModelMetadata>> {
    return Err{AppError::internal("cache broken")};
  };
  EXPECT_FALSE(find_model_by_id(sources, "Qwen/Qwen2.5-7B-Instruct-GGUF"));
  // Neither id is in the library and the list still fails, so the capability is guessed from the
  // name: "VL" means vision, and a name without a hint means text only.
  EXPECT_EQ(resolve_model_capability(sources, "someone/Qwen2-VL-7B"), ModelCapability::VisionChat);
  EXPECT_EQ(resolve_model_capability(sources, "someone/plain"), ModelCapability::TextOnly);
}

}  // namespace
}  // namespace norvix

namespace norvix {
namespace {

TEST(ValidateLocalModelPathTest, ManifestFirstThenFolderOrFileChecks) {
  test::TempDir dir;
  test::write_file(dir / "mlx" / "config.json", "{}");
  test::write_file(dir / "mlx" / "model.safetensors", "w");
  test::write_file(dir / "half" / "config.json", "{}");
  test::write_file(dir / "half" / "model.safetensors", "w");
  // The manifest records 9 bytes where the file has 1. Apart from it the folder equals "mlx",
  // which passes, so the download message shows that the manifest is consulted before the folder
  // checks.
  ASSERT_TRUE(write_download_manifest(dir / "half", {{"model.safetensors", 9}}).ok());
  test::write_file(dir / "nocfg" / "model.safetensors", "w");
  test::write_file(dir / "loose" / "bad.gguf", std::string(40, 'x'));
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"mlx", std::nullopt},
      {"half", "该模型仍在下载中或上次下载未完成。请先在「下载任务」中等待全部完成（或继续下载至成功）后再加载。"},
      {"nocfg", "MLX 模型目录缺少 config.json（可能尚未下载完成）"},
      {"loose/bad.gguf", "不是有效的 GGUF 权重（魔数校验失败，多为下载未完成）"},
  };
  for (const auto& [rel, error] : cases) {
    const auto v = validate_local_model_path((dir / rel).string());
    // A path is valid exactly when there is no error text, so one expected value covers both
    // fields.
    EXPECT_EQ(v.file_valid, !error) << rel;
    EXPECT_EQ(v.error, error) << rel;
  }
  // With no path there is nothing to check, and the result is valid.
  EXPECT_TRUE(validate_local_model(ModelLibrary{dir.path()}, std::nullopt).file_valid);
}

}  // namespace
}  // namespace norvix

#include "storage/models_library.h"

namespace norvix {
namespace {

TEST(ModelLookupTest, CurrentSourcesFollowTheLibraryRootCell) {
  test::TempDir dir;
  const fs::path before = models_library_root();
  // 64 bytes starting with the GGUF magic, because `current_model_sources` validates with the real
  // checks and not with the stub of `Library`.
  test::write_file(dir / "loose.gguf", "GGUF" + std::string(60, '\0'));
  replace_models_library_root(dir.path());
  const auto found = find_model_by_id(current_model_sources(), "loose");
  // Restored before the first assertion: a failing ASSERT_TRUE returns from the test at once, and
  // later tests in the process would then run against a temporary root.
  replace_models_library_root(before);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->file_valid);
  EXPECT_EQ(found->local_path, fs::canonical(dir / "loose.gguf").string());
}

}  // namespace
}  // namespace norvix
