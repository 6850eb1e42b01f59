/*
 * Covers the checks that run on local model files before loading: the download manifest, the GGUF
 * header, the MLX folder layout, and the mapping from repository ids to folders. A check returns
 * no value when the model passes and otherwise the exact message for the user, which is why the
 * Chinese texts are compared in full. The tests build small files in a temporary folder and, for
 * the manifest checks, rewrite one manifest beside them, so the same files are judged under
 * different records.
 */
#include "engine/model_prechecks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "storage/models_library.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;

// Here artifacts is pasted between the brackets as it stands, so it must be comma-separated JSON
// objects. The completed argument is the flag for the whole folder; an entry may carry a flag of
// its own inside its object.
std::string manifest_json(bool completed, const std::string& artifacts) {
  return std::string(R"({"version":1,"completed":)") + (completed ? "true" : "false") + R"(,"artifacts":[)" +
         artifacts + "]}";
}

TEST(ModelPrechecksTest, DownloadManifest) {
  test::TempDir dir;
  EXPECT_EQ(check_download_manifest(dir.path()), std::nullopt);  // no manifest: nothing to check

  test::write_file(dir / "a.gguf", std::string(100, 'x'));
  test::write_file(dir / "empty.bin", "");
  // A directory that exists under the listed name must be told apart from a missing file; both
  // have their own message.
  fs::create_directories(dir / "sub");
  struct Case {
    std::string manifest;
    std::optional<std::string> fault;  // exact text, or a prefix ending in ": "
  };
  // An expected size of 0 means the size is unknown and is not compared: the 100-byte a.gguf
  // passes with 0 and with 100, but not with 120. An empty file still fails under 0. An entry
  // without a size, a name that climbs out of the folder, a repeated key and text that is not JSON
  // all count as a damaged manifest, not as a missing file.
  const Case cases[] = {
      {manifest_json(true, R"({"name":"a.gguf","expected_bytes":100})"), std::nullopt},
      {manifest_json(true, R"({"name":"a.gguf","expected_bytes":0})"), std::nullopt},
      {manifest_json(false, R"({"name":"a.gguf","expected_bytes":100})"),
       "该模型仍在下载中或上次下载未完成。请先在「下载任务」中等待全部完成（或继续下载至成功）后再加载。"},
      {manifest_json(true, R"({"name":"b.gguf","expected_bytes":100})"), "缺少文件「b.gguf」，可能下载未完成"},
      {manifest_json(true, R"({"name":"sub","expected_bytes":0})"), "路径「sub」不是有效文件"},
      {manifest_json(true, R"({"name":"a.gguf","expected_bytes":120})"),
       "「a.gguf」大小不符（本地 100 / 预期 120 字节），请继续下载或删除后重下"},
      {manifest_json(true, R"({"name":"empty.bin","expected_bytes":0})"), "「empty.bin」为空文件"},
      {manifest_json(true, R"({"name":"a.gguf"})"), "下载清单损坏: "},
      {manifest_json(true, R"({"name":"../x","expected_bytes":1})"), "下载清单损坏: "},
      {R"({"version":1,"completed":true,"completed":true,"artifacts":[]})", "下载清单损坏: "},
      {"{not json", "下载清单损坏: "},
  };
  for (const Case& c : cases) {
    test::write_file(dir / "__norvix_download_manifest.json", c.manifest);
    const auto fault = check_download_manifest(dir.path());
    if (!c.fault) {
      EXPECT_EQ(fault, std::nullopt) << c.manifest;
    } else if (c.fault->ends_with(": ")) {
      // Stops the test before the dereference below if no fault came back.
      ASSERT_TRUE(fault.has_value()) << c.manifest;
      EXPECT_TRUE(fault->starts_with(*c.fault)) << *fault;
      EXPECT_GT(fault->size(), c.fault->size()) << "the parse error is named";
    } else {
      EXPECT_EQ(fault, c.fault) << c.manifest;
    }
  }
}

// A file in a repository folder is judged by its own entry in the folder's
// manifest (and the other parts of a split file), a folder by every entry.
TEST(ModelPrechecksTest, EachFileIsJudgedByItsOwnDownload) {
  test::TempDir dir;
  const std::string unfinished =
      "该模型仍在下载中或上次下载未完成。请先在「下载任务」中等待全部完成（或继续下载至成功）后再加载。";
  // The sizes on disk are set against the manifests below: q4 is whole at 100 bytes, q8 has 40 of
  // 500, and the second part of the split file has 5 of 9.
  test::write_file(dir / "q4.gguf", std::string(100, 'x'));
  test::write_file(dir / "q8.gguf", std::string(40, 'x'));
  test::write_file(dir / "big-00001-of-00002.gguf", std::string(10, 'x'));
  test::write_file(dir / "big-00002-of-00002.gguf", std::string(5, 'x'));
  struct Case {
    const char* what;
    std::string manifest;
    // Expected answers for the same manifest when asked about q4.gguf, about q8.gguf and about the
    // folder as a whole.
    std::optional<std::string> q4, q8, folder;
  };
  const std::string q4_done = R"({"name":"q4.gguf","expected_bytes":100,"completed":true})";
  const std::string q8_cut = R"({"name":"q8.gguf","expected_bytes":500,"completed":false})";
  // Where entries carry their own flag, that flag decides for the file, so q4 loads although the
  // folder flag is false. Where they carry none, the folder flag decides for every file, even one
  // the record does not name: the last case blocks q4 on a record of q8 alone. A finished flag
  // does not replace the size check, as 40 of 500 bytes shows.
  const Case cases[] = {
      {"one finished, one cut", manifest_json(false, q4_done + "," + q8_cut), std::nullopt, unfinished, unfinished},
      {"the cut file flagged finished is still short", manifest_json(false, q4_done + R"(,{"name":"q8.gguf","expected_bytes":500,"completed":true})"),
       std::nullopt, "「q8.gguf」大小不符（本地 40 / 预期 500 字节），请继续下载或删除后重下",
       "「q8.gguf」大小不符（本地 40 / 预期 500 字节），请继续下载或删除后重下"},
      // The rule that record was written under: every file of the folder
      // loads once it is sealed with its files whole (the GGUF check still follows).
      {"an earlier version's sealed record of one file", manifest_json(true, R"({"name":"q4.gguf","expected_bytes":100})"),
       std::nullopt, std::nullopt, std::nullopt},
      {"an earlier version's unfinished record", manifest_json(false, R"({"name":"q8.gguf","expected_bytes":500})"),
       unfinished, unfinished, unfinished},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(dir / "__norvix_download_manifest.json", c.manifest);
    EXPECT_EQ(check_downloaded_model(dir / "q4.gguf"), c.q4);
    EXPECT_EQ(check_downloaded_model(dir / "q8.gguf"), c.q8);
    EXPECT_EQ(check_downloaded_model(dir.path()), c.folder);
  }
  // A split file loads only when every part of it finished.
  const std::string parts = R"({"name":"big-00001-of-00002.gguf","expected_bytes":10,"completed":true},)"
                            R"({"name":"big-00002-of-00002.gguf","expected_bytes":9,"completed":false})";
  test::write_file(dir / "__norvix_download_manifest.json", manifest_json(false, q4_done + "," + parts));
  // The first part is whole and flagged finished; the answer comes from the second part, while q4
  // in the same folder stays loadable.
  EXPECT_EQ(check_downloaded_model(dir / "big-00001-of-00002.gguf"), unfinished);
  EXPECT_EQ(check_downloaded_model(dir / "q4.gguf"), std::nullopt);
  // Every part the name announces, whether the record names it or not.
  test::write_file(dir / "__norvix_download_manifest.json",
                   manifest_json(false, R"({"name":"big-00001-of-00002.gguf","expected_bytes":10,"completed":true})"));
  // The second part is on disk but has no entry, and the folder is not sealed, so nothing shows
  // that it finished.
  EXPECT_EQ(check_downloaded_model(dir / "big-00001-of-00002.gguf"), unfinished);
  fs::remove(dir / "big-00002-of-00002.gguf");
  test::write_file(dir / "__norvix_download_manifest.json", manifest_json(true, R"({"name":"q4.gguf","expected_bytes":100})"));
  // The sealed record names neither part. The missing file is known only from the "of-00002" in
  // the name of the part asked for.
  EXPECT_EQ(check_downloaded_model(dir / "big-00001-of-00002.gguf"), "缺少文件「big-00002-of-00002.gguf」，可能下载未完成");
}

TEST(ModelPrechecksTest, GgufFile) {
  test::TempDir dir;
  // The terminating zeros need the counted std::string constructor. This file has 4 + 96 = 100
  // bytes and passes, also showing that an upper-case extension is accepted; short.gguf has the
  // right magic but only 31 bytes; html.gguf is long enough at 106 bytes and fails on the magic.
  test::write_file(dir / "MODEL.GGUF", "GGUF" + std::string(96, '\0'));
  test::write_file(dir / "short.gguf", "GGUF" + std::string(27, '\0'));
  test::write_file(dir / "html.gguf", "<html>" + std::string(100, ' '));
  EXPECT_EQ(check_gguf_file(dir / "MODEL.GGUF"), std::nullopt);
  EXPECT_EQ(check_gguf_file(dir / "short.gguf"), "文件过小，可能尚未下载完成或已损坏");
  EXPECT_EQ(check_gguf_file(dir / "html.gguf"), "不是有效的 GGUF 权重（魔数校验失败，多为下载未完成）");
  const auto missing = check_gguf_file(dir / "missing.gguf");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->starts_with("无法读取文件: "));
}

TEST(ModelPrechecksTest, MlxModelDirectory) {
  test::TempDir dir;
  EXPECT_EQ(check_mlx_model_dir(dir / "missing"), "不是有效的模型目录");
  test::write_file(dir / "m/model.safetensors", "w");
  EXPECT_EQ(check_mlx_model_dir(dir / "m"), "MLX 模型目录缺少 config.json（可能尚未下载完成）");
  test::write_file(dir / "n/config.json", "{}");
  test::write_file(dir / "n/weights.bin", "w");
  // A directory whose name ends in .safetensors must not count as weights; only the regular file
  // added next makes the folder pass, and its mixed case must not matter.
  fs::create_directories(dir / "n/dir.safetensors");
  EXPECT_EQ(check_mlx_model_dir(dir / "n"), "MLX 模型目录中未找到 .safetensors 权重（可能尚未下载完成）");
  test::write_file(dir / "n/MODEL.SafeTensors", "w");
  EXPECT_EQ(check_mlx_model_dir(dir / "n"), std::nullopt);
  // Shards without an index file still pass (a warning is logged).
  test::write_file(dir / "s/config.json", "{}");
  test::write_file(dir / "s/model-00001-of-00002.safetensors", "w");
  test::write_file(dir / "s/model-00002-of-00002.safetensors", "w");
  EXPECT_EQ(check_mlx_model_dir(dir / "s"), std::nullopt);
}

TEST(ModelPrechecksTest, PrecheckDirectory) {
  test::TempDir dir;
  test::write_file(dir / "m/a.gguf", "x");
  EXPECT_EQ(precheck_dir_for_path(dir / "m"), dir / "m");
  EXPECT_EQ(precheck_dir_for_path(dir / "m/a.gguf"), dir / "m");
  // A bare file name has an empty parent path, so the current directory has to be put in its
  // place.
  EXPECT_EQ(precheck_dir_for_path("a.gguf"), fs::path("."));
}

TEST(ModelPrechecksTest, RepositoryFolders) {
  const fs::path root = "/library";
  EXPECT_EQ(*local_model_dir_for_repo(root, "mlx-community/Qwen3-8B-4bit"), root / "mlx-community__Qwen3-8B-4bit");
  EXPECT_EQ(*local_model_dir_for_repo(root, "org/v1.5_x"), root / "org__v1.5_x");
  // An id must be exactly one owner and one name, neither of them empty, "." or "..", with no
  // spaces, line breaks or backslashes. This keeps the result a single folder directly under the
  // root.
  const char* refused[] = {"../x",      "org/..",   "org/.",   "./x",      "org/name/extra", "/abs",
                           "org",       "",         "org/",    "/name",    "org/na me",      "org\\x/name",
                           "org/na\nme", "..//x"};
  for (const char* id : refused) EXPECT_FALSE(local_model_dir_for_repo(root, id).ok()) << id;

  // The one-argument form takes its root from this shared setting instead of from the caller.
  replace_models_library_root("/chosen/library");
  EXPECT_EQ(*local_model_dir_for_repo("org/name"), fs::path("/chosen/library/org__name"));
}

TEST(ModelPrechecksTest, MlxRepositories) {
  EXPECT_TRUE(is_mlx_model_repo("MLX-Community/x", std::nullopt, {}));
  EXPECT_TRUE(is_mlx_model_repo("org/x", "MLX", {}));
  EXPECT_TRUE(is_mlx_model_repo("org/x", std::nullopt, {"text-generation", "MLX-LM"}));
  // Neither an "-mlx" ending in the name nor a tag equal to the community owner is enough; the
  // owner, the library name or a matching tag has to say so.
  EXPECT_FALSE(is_mlx_model_repo("org/x-mlx", "transformers", {"mlx-community", "gguf"}));
}

TEST(ModelPrechecksTest, DefaultRootFollowsTheDownloadFolder) {
  // Must stay alive while the root is read, since the expected path is built from this temporary
  // home.
  test::TempHome home;
  EXPECT_EQ(default_models_root(), home.home() / "Downloads" / "Norvix" / "models");
}

}  // namespace
}  // namespace norvix
