/*
 * Downloads one file through a series of child processes, killing ten of them with SIGKILL
 * partway, then lets a last one finish and compares its SHA-256 with the server's. Each run is a
 * new process, so it can continue only from what earlier runs left on disk.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <random>

#include "download_test_util.h"
#include "support/download_fixture.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;

pid_t spawn_runner(const std::string& url, const std::string& path) {
  return test::spawn_tool("download_runner", {url, path});
}

TEST(KillResume, TransferKilledAtRandomPointsResumesToTheSameBytes) {
  test::DownloadFixture server;
  constexpr std::uint64_t kSize = 6 * 1024 * 1024;
  server.add_file("kill.bin", {{"size", kSize}, {"rate", 2 * 1024 * 1024}});
  test::TempDir tmp;
  fs::path path = tmp / "models" / "kill.bin";
  std::mt19937_64 rng(std::random_device{}());

  int kills = 0;
  while (kills < 10) {
    std::uint64_t have = fs::exists(path) ? fs::file_size(path) : 0;
    ASSERT_LT(have, kSize) << "finished before ten kills";
    // At most an eighth of the remainder is added per round: from 0 the first kill point is at
    // most 786432 bytes, leaving data for later rounds. The bounds stay in order only while at
    // least 8 bytes remain.
    std::uniform_int_distribution<std::uint64_t> pick(have + 1, have + (kSize - have) / 8);
    std::uint64_t kill_at = pick(rng);
    pid_t pid = spawn_runner(server.url("kill.bin"), path.string());
    ASSERT_GT(pid, 0);
    bool reached = test::eventually([&] {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return true;
      return fs::exists(path) && fs::file_size(path) >= kill_at;
    });
    ASSERT_TRUE(reached);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ++kills;
  }
  server.patch_file("kill.bin", {{"rate", nullptr}});
  pid_t last = spawn_runner(server.url("kill.bin"), path.string());
  ASSERT_TRUE(test::exited_cleanly(last));
  EXPECT_EQ(test::sha256_file(path.string()), server.sha256("kill.bin"));
  std::size_t ranged = 0;
  // A request for bytes=0-0 asks for just the first byte, so it does not count as a resume.
  for (const auto& r : server.requests_for("kill.bin")) ranged += r.range.rfind("bytes=", 0) == 0 && r.range != "bytes=0-0";
  EXPECT_GE(ranged, 9u);  // the runs after the first resumed with Range
}

}  // namespace
}  // namespace norvix
