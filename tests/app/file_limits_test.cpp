// The real program and the dev bridge under a file-size limit (ulimit -f) and
// with a log file past its size bound: a write the limit refuses fails as an
// error the program reports, never by the signal that would end it, and the
// log file is set aside and started afresh instead of growing without end.
#include <gtest/gtest.h>
#include "test_locations.h"
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log_writer.h"
#include "support/eventually.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;

fs::path vesm_program() { return fs::path(NORVIX_TEST_BINARY).parent_path() / "vesm"; }

// Runs `program` with `args` (argv[0] included) under a file-size limit of `kib` KiB.
test::ProgramRun run_limited(int kib, const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"bash", "-c", "ulimit -f " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
                                program.string()};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  return test::run_program("/bin/bash", argv);
}

// A log file of whole JSON lines, `bytes` long.
void write_log(const fs::path& file, std::size_t bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  const std::string line = R"({"timestamp":"2026-01-01T00:00:00.000000Z","level":"INFO","fields":{"message":"old"},"target":"tarvel"})";
  for (std::size_t n = 0; n < bytes; n += line.size() + 1) out << line << '\n';
}

class FileLimits : public ::testing::Test {
 protected:
  FileLimits() {
    home_.env().set("VESMAR_LOG", std::nullopt).set("NO_COLOR", "1");
    home_.env().set("DISPLAY", std::nullopt).set("WAYLAND_DISPLAY", std::nullopt);
  }
  fs::path log_file() const { return home_.home() / ".local/state/com.norvix/norvix.log"; }
  fs::path data_dir() const { return home_.home() / ".local/share/com.norvix"; }

  test::VesmHome home_;
};

// A key is created under limits from too small for the database to be
// written up to ample: the answer is an error (status 1) or the key, and the
// key list (read without the limit) agrees with it.
TEST_F(FileLimits, KeyCreationReportsWhatTheDatabaseHolds) {
  int refused = 0, stored = 0;
  for (const int kib : {8, 48, 160, 4096}) {
    SCOPED_TRACE("limit " + std::to_string(kib) + " KiB");
    fs::remove_all(data_dir());
    const auto created = run_limited(kib, vesm_program(), {"vesm", "api-key", "create", "-n", "limited"});
    ASSERT_NE(created.exit_code, -1) << "ended by a signal: " << created.err;
    if (created.exit_code == 0) {
      const auto at = created.out.find("  key_id: ");
      ASSERT_NE(at, std::string::npos) << created.out;
      const std::string id = created.out.substr(at + 10, created.out.find('\n', at) - at - 10);
      const auto info = test::run_program(vesm_program(), {"vesm", "api-key", "info", id});
      EXPECT_EQ(info.exit_code, 0) << info.err;
      EXPECT_NE(info.out.find("\"limited\""), std::string::npos) << info.out;
      ++stored;
    } else {
      ++refused;
      const auto listed = test::run_program(vesm_program(), {"vesm", "api-key", "list"});
      EXPECT_EQ(created.exit_code, 1) << created.err;
      EXPECT_NE(created.err.find("CLI执行失败: "), std::string::npos) << created.err;
      EXPECT_EQ(created.out.find("key_id"), std::string::npos) << created.out;
      EXPECT_EQ(listed.out.find("limited"), std::string::npos) << listed.out;
    }
  }
  // Both roads were taken: the smallest limit cannot hold the database, the largest can.
  EXPECT_GT(refused, 0);
  EXPECT_GT(stored, 0);
}

// The desktop launch (no display: it logs, fails to open the window, exits
// 101) with a log file already past the limit, and with one past the size
// bound and no limit: the old file becomes norvix.log.1 and the launch's
// lines start a new norvix.log.
TEST_F(FileLimits, DesktopLaunchSetsAsideALogFileItCannotGrow) {
  struct Case {
    const char* name;
    std::uint64_t log_bytes;
    int limit_kib;  // 0: none
  };
  const Case cases[] = {
      {"past the file-size limit", 96 * 1024, 64},
      {"past the size bound", log::kLogFileMaxBytes + 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_file().string() + ".1");
    write_log(log_file(), c.log_bytes);
    const auto old_size = fs::file_size(log_file());
    const auto r = c.limit_kib > 0 ? run_limited(c.limit_kib, NORVIX_TEST_BINARY, {"norvix"})
                                   : test::run_program(NORVIX_TEST_BINARY, {"norvix"});
    EXPECT_EQ(r.exit_code, 101) << r.err;
    EXPECT_NE(r.err.find("桌面窗口无法启动"), std::string::npos) << r.err;
    EXPECT_EQ(fs::file_size(log_file().string() + ".1"), old_size);
    const std::string text = test::read_file(log_file());
    EXPECT_TRUE(text.starts_with("{")) << text.substr(0, 200);
    EXPECT_NE(text.find("process.gui_mode_entered"), std::string::npos) << text.substr(0, 400);
    EXPECT_EQ(text.find("\"old\""), std::string::npos);
  }
}

// The dev bridge (the desktop program's set-up without a window) starts
// under a limit its log file is already past (one its database fits in),
// serves, and stops on SIGTERM.
TEST_F(FileLimits, DevBridgeStartsWithItsLogPastTheLimit) {
  write_log(log_file(), 3 * 1024 * 1024);
  const fs::path bridge = fs::path(NORVIX_TEST_TOOLS_DIR) / "dev_bridge";
  const auto started =
      test::start_program("/bin/bash", {"bash", "-c", "ulimit -f 2048 && exec \"$0\"", bridge.string()});
  EXPECT_NE(started.first_line.find("\"url\""), std::string::npos) << started.first_line;
  // Its start lines reach the new log file.
  EXPECT_TRUE(test::eventually([&] { return fs::exists(log_file()) && fs::file_size(log_file()) > 0; },
                               std::chrono::seconds(30)));
  ::kill(started.pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(started.pid, &status, 0), started.pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_TRUE(fs::exists(log_file().string() + ".1"));
}

}  // namespace
}  // namespace norvix
