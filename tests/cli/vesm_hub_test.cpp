// `vesm model download` and `vesm model search` against the fixture Hub: file
// choice, odd names, split bundles, failures, the official and mirror ports,
// an interrupted download resumed by a rerun, and a rerun after completion.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "cli/run_vesm.h"
#include "downloads/manifest.h"
#include "support/download_fixture.h"
#include "support/temp_dir.h"

namespace norvix::test {
namespace {

// The tests start the real program against a local Hub and judge a download by three things: its
// output, the files in the model folder and the requests the Hub logged.
class VesmHub : public ::testing::Test {
 protected:
  void SetUp() override { home.env().set("VESMAR_HUB_ENDPOINTS", hub.hub_endpoints_setting()); }

  // Turns "org/split-GGUF" into the folder "org__split-GGUF". The name needs a slash: without one
  // find returns npos and replace throws.
  std::filesystem::path folder(const std::string& repo) {
    std::string name = repo;
    name.replace(name.find('/'), 1, "__");
    return home.home() / "Downloads" / "Norvix" / "models" / name;
  }
  // Compares hashes and not sizes, so a file of the right length with wrong bytes, as a bad resume
  // could leave, is caught.
  bool same_as_source(const std::string& repo, const std::string& file) {
    return sha256_file((folder(repo) / file).string()) == hub.sha256(repo + "/" + file);
  }
  // Leaves out dot files and the manifest, so what remains is the model's own files. Directory
  // order is unspecified, hence the sort before lists are compared.
  std::vector<std::string> files_in(const std::string& repo) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder(repo))) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(".") && name != kDownloadManifestFileName) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A download counts as sealed when its manifest parses and is marked completed, so a manifest
  // that cannot be parsed gives false.
  bool sealed(const std::string& repo) {
    auto m = parse_download_manifest(read_file(download_manifest_path(folder(repo))));
    return m.ok() && m->completed;
  }

  VesmHome home;
  DownloadFixture hub{DownloadFixture::Hub{}};
};

TEST_F(VesmHub, GgufChoiceOddNameAndSplitArriveIntact) {
  auto r = run_vesm({"model", "download", "org/multi-quant-GGUF"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("已创建下载任务: [\"dl-")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\"]\n下载进行中…（Ctrl+C 可中断进程；任务状态在应用内仍可查看）\n下载已完成。\n")) << r.out;
  EXPECT_NE(r.err.find("下载模型: org/multi-quant-GGUF (quant: q4_k_m, cn_mirror: false)"), std::string::npos);
  // Without -q the program takes q4_k_m, and of the files in the repository no other one may
  // arrive.
  EXPECT_EQ(files_in("org/multi-quant-GGUF"), std::vector<std::string>{"model-Q4_K_M.gguf"});
  EXPECT_TRUE(same_as_source("org/multi-quant-GGUF", "model-Q4_K_M.gguf"));
  // Without --cn-mirror each request has to go to the official port, the file transfer as well as
  // the lookups.
  for (const auto& q : hub.requests()) EXPECT_EQ(q.port, hub.port()) << q.method << " " << q.path;

  // The log is emptied so that the port check after the next run does not see the requests of the
  // first.
  hub.clear_log();
  // The option is written q8-0 while the file says Q8_0, so the match has to ignore letter case
  // and treat the hyphen like the underscore.
  r = run_vesm({"model", "download", "org/multi-quant-GGUF", "-q", "q8-0", "--cn-mirror"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(files_in("org/multi-quant-GGUF"), (std::vector<std::string>{"model-Q4_K_M.gguf", "model-Q8_0.gguf"}));
  EXPECT_TRUE(same_as_source("org/multi-quant-GGUF", "model-Q8_0.gguf"));
  // A loop over an empty log would pass without checking anything, so the log must hold requests
  // first.
  ASSERT_FALSE(hub.requests().empty());
  for (const auto& q : hub.requests()) EXPECT_EQ(q.port, hub.mirror_port()) << q.method << " " << q.path;

  // The name holds a space, a # and a %. In a URL a bare # starts a fragment and a bare % an
  // escape, so the name must be encoded on the way out and arrive on disk unchanged.
  r = run_vesm({"model", "download", "org/odd-name-GGUF"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(same_as_source("org/odd-name-GGUF", "odd name #1 100%.gguf"));
  EXPECT_TRUE(sealed("org/odd-name-GGUF"));

  r = run_vesm({"model", "download", "org/split-GGUF"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The output lists the task ids with commas between them, so no comma means the three parts were
  // handled as one task.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), ','), 0) << r.out;  // one task
  const std::vector<std::string> parts = {"big-Q4_K_M-00001-of-00003.gguf", "big-Q4_K_M-00002-of-00003.gguf",
                                          "big-Q4_K_M-00003-of-00003.gguf"};
  EXPECT_EQ(files_in("org/split-GGUF"), parts);
  for (const auto& p : parts) EXPECT_TRUE(same_as_source("org/split-GGUF", p)) << p;
  EXPECT_TRUE(sealed("org/split-GGUF"));
}

TEST_F(VesmHub, FailuresExitOneWithTheirText) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The Hub answers 500 for this file, so the third case fails in the transfer, while the first
  // two fail before a file is chosen or named.
  hub.patch_file("org/odd-name-GGUF/odd name #1 100%.gguf", {{"force_status", 500}});
  const Case cases[] = {
      {{"model", "download", "org/neither"},
       "CLI执行失败: 未找到: 仓库 org/neither 中未找到可用 .gguf（已排除 mmproj/imatrix）或 MLX 布局（需根目录 config.json + "
       ".safetensors）"},
      {{"model", "download", "org/folder-GGUF"}, "CLI执行失败: 参数错误: 文件名不能含路径分隔符"},
      {{"model", "download", "org/odd-name-GGUF"}, "CLI执行失败: 下载失败或已取消，请检查任务 dl-"},
  };
  // The texts are searched for and not compared whole, because the task id after "dl-" differs
  // from run to run.
  for (const auto& c : cases) {
    const auto r = run_vesm(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[2];
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

// An answer carrying two different lengths for one file is a failed transfer:
// the file is neither kept at either length nor sealed.
TEST_F(VesmHub, ConflictingLengthsFailTheDownload) {
  hub.patch_file("org/multi-quant-GGUF/model-Q4_K_M.gguf", {{"extra_length", 5}});
  const auto r = run_vesm({"model", "download", "org/multi-quant-GGUF"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("CLI执行失败: 下载失败或已取消，请检查任务 dl-"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("conflicting Content-Length headers"), std::string::npos) << r.err;
  EXPECT_FALSE(sealed("org/multi-quant-GGUF"));
  const auto file = folder("org/multi-quant-GGUF") / "model-Q4_K_M.gguf";
  // The failed transfer may or may not leave a file behind. If it does, the file must not pass for
  // the whole model, nor have been cut to the false length of 5.
  if (std::filesystem::exists(file)) {
    EXPECT_FALSE(same_as_source("org/multi-quant-GGUF", "model-Q4_K_M.gguf"));
    EXPECT_NE(std::filesystem::file_size(file), 5u);
  }
}

// libcurl is loaded when the first transfer needs it: a program that cannot
// load it still lists its models, and a download fails with the loader's text.
TEST_F(VesmHub, WithoutLibcurlADownloadFailsWithTheLoaderText) {
  const auto libs = home.home() / "libs";
  write_file(libs / "libcurl.so.4", "not a shared object");
  // The loader looks in LD_LIBRARY_PATH before the system folders, so it meets the broken library
  // first.
  home.env().set("LD_LIBRARY_PATH", libs.string());
  auto r = run_vesm({"model", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = run_vesm({"model", "download", "org/multi-quant-GGUF"});
  EXPECT_EQ(r.exit_code, 1);
  // The message must carry the path of the library that failed, which tells the user what to
  // repair.
  EXPECT_NE(r.err.find("HTTP client could not be created: " + (libs / "libcurl.so.4").string()), std::string::npos)
      << r.err;
  EXPECT_TRUE(hub.requests().empty());
  // The failure comes before anything is written, so no empty model folder is left to show up in
  // the library.
  EXPECT_FALSE(std::filesystem::exists(folder("org/multi-quant-GGUF")));
}

TEST_F(VesmHub, InterruptedDownloadResumesAndACompleteOneIsLeftAlone) {
  const std::string name = "org/odd-name-GGUF/odd name #1 100%.gguf";
  hub.patch_file(name, {{"rate", 16 * 1024}});
  const auto file = folder("org/odd-name-GGUF") / "odd name #1 100%.gguf";
  ProgramRun first;
  std::thread run([&] { first = run_vesm({"model", "download", "org/odd-name-GGUF"}); });
  bool partial = false;
  // Polls for up to about 30 seconds until the file has bytes. A failed file_size returns the
  // largest value, so ec is tested as well.
  for (int i = 0; i < 3000 && !partial; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::error_code ec;
    partial = std::filesystem::file_size(file, ec) > 0 && !ec;
  }
  // The process is interrupted and the thread joined before the first ASSERT, since returning with
  // a joinable thread would end the test program.
  for (pid_t pid : vesm_pids(home.home())) ::kill(pid, SIGINT);
  run.join();
  ASSERT_TRUE(partial);
  EXPECT_NE(first.exit_code, 0);
  // The file has to have stopped short, or the rerun would have nothing to resume and the checks
  // below would mean nothing.
  ASSERT_LT(std::filesystem::file_size(file), 48u * 1024);

  // The null replaces the low rate set above, so the second run need not be slow.
  hub.patch_file(name, {{"rate", nullptr}});
  hub.clear_log();
  auto r = run_vesm({"model", "download", "org/odd-name-GGUF"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(same_as_source("org/odd-name-GGUF", "odd name #1 100%.gguf"));
  bool ranged = false;
  for (const auto& q : hub.requests()) {
    // Looks for a body request that starts past the first byte: "bytes=16384-" counts as a resume,
    // while no range or "bytes=0-" means starting over.
    if (q.method == "GET" && q.path.starts_with("/cdn/")) ranged = ranged || (q.range.starts_with("bytes=") && q.range != "bytes=0-");
  }
  EXPECT_TRUE(ranged);
  EXPECT_TRUE(sealed("org/odd-name-GGUF"));

  hub.clear_log();
  r = run_vesm({"model", "download", "org/odd-name-GGUF"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const auto& q : hub.requests()) {
    if (q.method == "GET" && q.path.starts_with("/cdn/")) {
      // After completion a rerun may still ask for a part of the file, but it must not fetch the
      // whole body again. A log without body requests passes too.
      EXPECT_FALSE(q.range.empty() || q.range == "bytes=0-") << "a body GET after completion: " << q.range;
    }
  }
  EXPECT_TRUE(sealed("org/odd-name-GGUF"));
  EXPECT_TRUE(same_as_source("org/odd-name-GGUF", "odd name #1 100%.gguf"));
}

TEST_F(VesmHub, SearchPrintsCatalogMatchesThenTheHub) {
  auto r = run_vesm({"model", "search", "qwen"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  lmstudio-community/Qwen3.6-35B-A3B-GGUF | Qwen3.6 35B A3B (GGUF) | local: -\n"),
            std::string::npos)
      << r.out;
  const auto catalog_at = r.out.find("Qwen/Qwen2.5-7B-Instruct-GGUF");
  const auto hub_at = r.out.find("  someone/Qwen2-7B-GGUF | Qwen2-7B-GGUF | local: -\n");
  ASSERT_NE(hub_at, std::string::npos) << r.out;
  // If the catalog line were absent, catalog_at would be npos, the largest value, so this check
  // would fail as well.
  EXPECT_LT(catalog_at, hub_at);
  ASSERT_FALSE(hub.requests().empty());
  // The program adds "gguf" to the user's word, and the space between them is sent as a plus sign.
  EXPECT_EQ(hub.requests().back().query, "search=qwen+gguf&limit=40");
  // Search goes to the mirror without any option, unlike a download, which uses the official port
  // by default.
  EXPECT_EQ(hub.requests().back().port, hub.mirror_port());

  // Both addresses now lead to local ports where no Hub of this test listens, so the search has to
  // manage with the built-in catalog and still exit with 0.
  home.env().set("VESMAR_HUB_ENDPOINTS", R"({"official": "http://127.0.0.1:9", "mirror": "http://127.0.0.1:11"})");
  std::filesystem::remove_all(home.home() / ".cache" / "norvix");  // the answer above is cached
  r = run_vesm({"model", "search", "qwen"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("共 5 条（关键词: qwen）\n")) << r.out;
  EXPECT_EQ(r.out.find("someone/"), std::string::npos);

  // An unreachable Hub is tolerated, but a setting that cannot be parsed is an error, and the
  // message must name the variable.
  home.env().set("VESMAR_HUB_ENDPOINTS", "{not json");
  r = run_vesm({"model", "search", "qwen"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("VESMAR_HUB_ENDPOINTS"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace norvix::test
