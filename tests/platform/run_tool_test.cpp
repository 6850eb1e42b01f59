#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/run_tool.h"
#include "support/temp_dir.h"

namespace norvix::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunTool, CapturesOutputAndExitStatus) {
  auto r = run_tool({"sh", "-c", "printf 'a b'; echo oops >&2; exit 3"}, 30s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->output, "a b");
  // Arguments are passed as they are: nothing is expanded by a shell.
  r = run_tool({"printf", "%s|", "$HOME", "a;b", "'q'"}, 30s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "$HOME|a;b|'q'|");
}

TEST(RunTool, KeepsOnlyTheLast64KiB) {
  auto r = run_tool({"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x; printf END"}, 30s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output.size(), 64u * 1024);
  EXPECT_TRUE(r->output.ends_with("xEND"));
}

TEST(RunTool, MissingProgramAndDeadline) {
  auto missing = run_tool({"norvix-no-such-tool"}, 30s);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("norvix-no-such-tool"), std::string::npos);
  auto slow = run_tool({"sleep", "30"}, 50ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.error().find("deadline"), std::string::npos);
  EXPECT_FALSE(spawn_detached({"norvix-no-such-tool"}).ok());
  EXPECT_FALSE(find_on_path(""));
}

TEST(RunTool, DetachedProgramInheritsNoDescriptorButItsStandardStreams) {
  // A socket opened without close-on-exec, as a listening socket may be.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  test::TempDir dir;
  const auto report = dir / "report";
  const std::string fd = std::to_string(sock);
  const std::string script = "if [ -e /proc/$$/fd/" + fd + " ]; then r=leaked; else r=closed; fi; "
                             "echo $r > '" + report.string() + ".tmp'; mv '" + report.string() + ".tmp' '" +
                             report.string() + "'";
  ASSERT_TRUE(spawn_detached({"sh", "-c", script}).ok());
  for (int i = 0; i < 500 && !std::filesystem::exists(report); ++i) std::this_thread::sleep_for(20ms);
  ::close(sock);
  ASSERT_TRUE(std::filesystem::exists(report));
  EXPECT_EQ(test::read_file(report), "closed\n");
}

}  // namespace
}  // namespace norvix::platform
