// Downloads over TLS through an HTTPS proxy (CONNECT), the proxy taken from
// the environment as users set it. The file server's certificate is made by
// the test and trusted through the client's extra CA file.
#include <gtest/gtest.h>

#include <filesystem>

#include "download_test_util.h"
#include "downloads/transfers.h"
#include "support/download_fixture.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using test::sha256_file;

// The certificate, its folder and the server are made once and shared by the suite's tests. The
// environment, target folder and task state are members instead, fresh for each test because
// googletest builds a new fixture object every time.
class ProxyTransfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first because the certificate is written into it, and the server needs the
    // certificate when it is constructed.
    cert_dir_ = new test::TempDir();
    cert_ = test::make_self_signed_certificate(cert_dir_->path());
    server_ = new test::DownloadFixture(cert_);
  }
  static void TearDownTestSuite() {
    // The server goes before the folder that holds its certificate is removed.
    delete server_;
    delete cert_dir_;
    server_ = nullptr;
    cert_dir_ = nullptr;
  }

  void SetUp() override {
    server_->clear_log();
    env_.set("https_proxy", server_->proxy_url()).set("HTTPS_PROXY", server_->proxy_url());
    // The exclusions are cleared so that the machine's own settings have no say: a no_proxy naming
    // localhost would let libcurl connect directly and leave the proxy unused.
    env_.set("no_proxy", std::nullopt).set("NO_PROXY", std::nullopt);
    env_.set("all_proxy", std::nullopt).set("ALL_PROXY", std::nullopt);
    DownloadClientConfig config;
    config.idle_timeout = std::chrono::seconds(2);
    config.connect_timeout = std::chrono::seconds(5);
    config.allow_list.https_hosts.push_back("localhost");
    config.extra_ca_file = cert_.cert.string();
    state_ = DownloadManagerState(config);
  }
  void TearDown() override { state_.shutdown(); }

  fs::path add_task(const std::string& name, const std::string& url) {
    fs::path path = tmp_ / "models" / name;
    state_.add_task(test::single_task("dl-" + name, url, path.string()));
    return path;
  }
  void run(const std::string& name) { run_single_file_download(state_, "dl-" + name); }
  DownloadTask task(const std::string& name) { return state_.find_task("dl-" + name).value(); }

  static inline test::TempDir* cert_dir_ = nullptr;
  static inline test::FixtureCertificate cert_;
  static inline test::DownloadFixture* server_ = nullptr;
  test::ScopedEnv env_;
  test::TempDir tmp_;
  DownloadManagerState state_;
};

TEST_F(ProxyTransfer, FreshDownloadFollowsARedirectToTheFile) {
  server_->add_file("target.bin", {{"size", 300000}});
  // The hop claims 1 byte and its target has 300000, so the total checked below can only have come
  // from the target.
  server_->add_file("hop.bin", {{"size", 1}, {"redirect_to", server_->tls_url("target.bin")}});
  fs::path path = add_task("hop.bin", server_->tls_url("hop.bin"));
  run("hop.bin");
  DownloadTask t = task("hop.bin");
  EXPECT_EQ(t.status, DownloadStatus::Completed) << t.error_message.value_or("");
  EXPECT_EQ(t.total_bytes, 300000u);
  EXPECT_EQ(sha256_file(path), server_->sha256("target.bin"));
  // Without this check a direct connection to the server would pass the test too.
  EXPECT_FALSE(server_->proxy_connects().empty());
}

TEST_F(ProxyTransfer, ResumeAppendsToThePartialBytes) {
  // Bundle files of known size resume without a size probe: the ranged GET is
  // the first request through a new tunnel.
  server_->add_file("r/config.json", {{"size", 1000}});
  // Only one answer is cut, at 150000 bytes, so the second run can finish the file.
  server_->add_file("r/weights.bin", {{"size", 400000}, {"close_after", 150000}, {"close_after_times", 1}});
  DownloadTask t = test::single_task("dl-r", server_->tls_url("r/config.json"), (tmp_ / "r").string());
  t.bundle_files = std::vector<DownloadBundleFile>{
      {server_->tls_url("r/config.json"), (tmp_ / "r" / "config.json").string(), 1000},
      {server_->tls_url("r/weights.bin"), (tmp_ / "r" / "weights.bin").string(), 400000}};
  t.total_bytes = 401000;
  state_.add_task(t);
  fs::path weights = tmp_ / "r" / "weights.bin";
  run_bundle_download(state_, "dl-r");
  ASSERT_EQ(state_.find_task("dl-r")->status, DownloadStatus::Failed);
  ASSERT_EQ(fs::file_size(weights), 150000u);
  server_->clear_log();

  // The Failed task is run again as it stands, with no reset in between.
  run_bundle_download(state_, "dl-r");
  DownloadTask done = state_.find_task("dl-r").value();
  EXPECT_EQ(done.status, DownloadStatus::Completed) << done.error_message.value_or("");
  EXPECT_EQ(sha256_file(weights), server_->sha256("r/weights.bin"));
  auto gets = server_->requests_for("r/weights.bin");
  // The log holds requests of every method, so a count of one rules out a HEAD probe as well.
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].range, "bytes=150000-");
  EXPECT_EQ(gets[0].if_range, "\"v0-400000\"");
  // 206 means the server accepted the validator and sent just the remaining 250000 bytes.
  EXPECT_EQ(gets[0].status, 206);
  EXPECT_FALSE(server_->proxy_connects().empty());
}

}  // namespace
}  // namespace norvix
