// `vesm model ...` on a temporary models library (the platform default under
// the temporary home): list with filter and JSON, info, remove, unload.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/run_vesm.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"

namespace norvix::test {
namespace {

class VesmModels : public ::testing::Test {
 protected:
  VesmHome home;
  std::filesystem::path root = home.home() / "Downloads" / "Norvix" / "models";

  void mlx_folder(const std::string& folder) {
    write_file(root / folder / "config.json", "{}");
    write_file(root / folder / "model.safetensors", std::string(64, 'w'));
  }
};

TEST_F(VesmModels, ListFiltersAndPrintsJsonOrTable) {
  mlx_folder("mlx-community__Qwen3-Tiny");
  mlx_folder("org__other");
  auto r = run_vesm({"model", "list", "-q", "QWEN", "-f", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto list = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "mlx-community/Qwen3-Tiny");
  EXPECT_EQ(list[0].begin().key(), "id");
  EXPECT_NE(r.err.find("列出本机已下载模型"), std::string::npos);

  // Only "json" in lower case selects JSON.
  r = run_vesm({"model", "list", "--format", "JSON"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("ID / Repo")) << r.out;
  EXPECT_NE(r.out.find("\norg/other "), std::string::npos) << r.out;

  r = run_vesm({"model", "list", "-q", "nothing-like-this"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.ends_with("\n（无匹配项。使用 `vesm model download <id>` 下载，或 `vesm model search <词>` 浏览目录。）\n"))
      << r.out;
}

// Without XDG_DOWNLOAD_DIR, the library lies in the download folder the
// user's user-dirs.dirs names.
TEST_F(VesmModels, ListReadsTheLibraryInTheConfiguredDownloadFolder) {
  home.env().set("XDG_DOWNLOAD_DIR", std::nullopt);
  write_file(home.home() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  root = home.home() / "Fetched" / "Norvix" / "models";
  mlx_folder("org__fetched");
  const auto r = run_vesm({"model", "list", "-f", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto list = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(list.size(), 1u) << r.out;
  EXPECT_EQ(list[0]["id"], "org/fetched");
}

// A folder whose name is not UTF-8 still lists: the bad byte prints as U+FFFD.
TEST_F(VesmModels, FolderNameThatIsNotUtf8StillPrintsAsJson) {
  mlx_folder("org__bad\xff" "name");
  const auto r = run_vesm({"model", "list", "-f", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto list = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "org/bad\xef\xbf\xbd" "name");
}

TEST_F(VesmModels, InfoRemoveAndUnload) {
  mlx_folder("org__tiny");
  auto r = run_vesm({"model", "info", "org/tiny"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["local_path"], (root / "org__tiny").string());

  r = run_vesm({"model", "info", "org/none"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "未找到模型: org/none\n");

  r = run_vesm({"model", "remove", "org/tiny"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "将删除本机文件。确认请加上 --force\n");
  EXPECT_TRUE(std::filesystem::exists(root / "org__tiny" / "config.json"));

  r = run_vesm({"model", "remove", "org/tiny", "--force"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "已删除: org/tiny\n");
  EXPECT_FALSE(std::filesystem::exists(root / "org__tiny"));

  r = run_vesm({"model", "remove", "org/tiny", "--force"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("CLI执行失败: "), std::string::npos);

  // A fresh process has nothing loaded.
  r = run_vesm({"model", "unload"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto reply = nlohmann::json::parse(r.out);
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["message"], "没有已加载的模型");
}

// A small model whose name gives no size is booked at what its bytes need
// (here the 512 MiB floor plus 512 MiB slack), not at a 10 GB guess.
TEST_F(VesmModels, LoadBooksASmallUnnamedModelByItsBytes) {
  home.env()
      .set("VESMAR_PYTHON", test_python())
      .set("VESMAR_MLX_SCRIPT", (fake_workers_dir() / "fake_mlx_chat.py").string())
      .set("VESMAR_MLX_WORKER_SCRIPT", (fake_workers_dir() / "fake_mlx_worker.py").string())
      .set("VESMAR_ACTIVATION_KV_SLACK_MB", "512");
  write_file(root / "my-model" / "config.json", "{}");
  write_file(root / "my-model" / "model.safetensors", std::string(28 * 1024, 'w'));
  const auto r = run_vesm({"-v", "model", "load", "my-model"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out).value("status", ""), "Loaded") << r.out;
  EXPECT_NE(r.err.find("Model loaded: my-model (quantization: None, memory: 1024.0 MB)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace norvix::test
