#include <gtest/gtest.h>
#include "test_locations.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "platform/process.h"
#include "support/mlx_fixture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using std::chrono::milliseconds;

std::unique_ptr<ChildProcess> start(std::string program, std::vector<std::string> args,
                                    std::vector<std::pair<std::string, std::string>> env = {},
                                    std::size_t max_line_bytes = 64u * 1024u * 1024u) {
  SpawnOptions o;
  o.max_line_bytes = max_line_bytes;
  o.program = std::move(program);
  o.args = std::move(args);
  o.environment = build_child_environment(env);
  o.kill_grace = milliseconds(300);
  auto child = ChildProcess::spawn(o);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  return child.ok() ? std::move(*child) : nullptr;
}

TEST(ChildProcessTest, RoundTripsStdinToStdoutAndReportsExit) {
  auto child = start("cat", {});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->write_all("first line\nsecond", milliseconds(2000)).outcome, IoOutcome::Ok);
  child->close_stdin();
  EXPECT_EQ(child->read_line(milliseconds(5000)).line, "first line");
  EXPECT_EQ(child->read_line(milliseconds(5000)).line, "second");  // last line without a line feed
  EXPECT_EQ(child->read_line(milliseconds(5000)).outcome, IoOutcome::Eof);
  auto status = child->wait_for(milliseconds(5000));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(ChildProcessTest, ExplicitEnvironmentReachesTheChild) {
  auto child = start("sh", {"-c", "printf '%s|%s' \"$NORVIX_PROBE\" \"${NORVIX_UNSET-none}\""},
                     {{"NORVIX_PROBE", "given value"}});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->read_line(milliseconds(5000)).line, "given value|none");
}

TEST(ChildProcessTest, SpawnFailuresAreErrorValues) {
  SpawnOptions o;
  o.program = "/nonexistent/program";
  auto missing = ChildProcess::spawn(o);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  test::TempDir dir;
  test::write_file(dir / "script", "#!/bin/sh\n");
  std::filesystem::permissions(dir / "script", std::filesystem::perms::owner_read);
  o.program = (dir / "script").string();  // exists, not executable
  auto denied = ChildProcess::spawn(o);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), "Permission denied");
}

TEST(ChildProcessTest, ReadTimesOutAndDestructionStopsTheWholeGroup) {
  pid_t pgid = 0;
  {
    // The shell starts a grandchild in the same group; both must go.
    auto child = start("sh", {"-c", "sleep 30 & sleep 30"});
    ASSERT_TRUE(child);
    pgid = child->pid();
    char buf[16];
    EXPECT_EQ(child->read_some(buf, sizeof buf, milliseconds(100)).outcome, IoOutcome::TimedOut);
    EXPECT_EQ(child->read_line(milliseconds(100)).outcome, IoOutcome::TimedOut);
    EXPECT_FALSE(child->wait_for(milliseconds(50)));
  }
  // The grandchild is reparented and reaped by init; give it a moment.
  for (int i = 0; i < 100 && !test::process_group_gone(pgid); ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(test::process_group_gone(pgid));
}

// Gone, or dead and waiting to be reaped by whoever adopted it.
bool process_ended(pid_t pid) {
  const auto stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!std::filesystem::exists(stat)) return true;
  const auto text = test::read_file(stat);
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

void expect_process_gone(pid_t pid) {
  for (int i = 0; i < 250 && !process_ended(pid); ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(process_ended(pid)) << "process " << pid << " survived";
}

TEST(ChildProcessTest, GroupMembersOutlivingTheReapedLeaderAreStopped) {
  // The leader exits at once and is reaped; its background job stays in the group.
  const std::vector<std::pair<const char*, std::function<void(std::unique_ptr<ChildProcess>&)>>> endings = {
      {"terminate", [](std::unique_ptr<ChildProcess>& c) { c->terminate(); }},
      {"kill_now", [](std::unique_ptr<ChildProcess>& c) { c->kill_now(); }},
      {"destructor", [](std::unique_ptr<ChildProcess>& c) { c.reset(); }},
  };
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    auto child = start("sh", {"-c", "sleep 30 & echo $!"});
    ASSERT_TRUE(child);
    const auto line = child->read_line(milliseconds(5000));
    ASSERT_EQ(line.outcome, IoOutcome::Ok);
    const pid_t grandchild = std::stoi(line.line);
    ASSERT_TRUE(child->wait_for(milliseconds(5000)));
    ASSERT_FALSE(process_ended(grandchild)) << "the background job ended by itself";
    end(child);
    expect_process_gone(grandchild);
  }
}

TEST(ChildProcessTest, AGroupScanSkipsEntriesItCannotRead) {
  // A process that exits while the scan reads its stat fails that read; a
  // folder in the stat's place fails the read the same way, every time.
  const long group = static_cast<long>(::getpgrp());
  const auto stat_of = [&](char state) { return "7 (w (x)) " + std::string(1, state) + " 1 " + std::to_string(group) + " 0\n"; };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stats;  // entry -> stat text ("" = unreadable)
    bool live;
  };
  const std::vector<Case> cases = {
      {"an unreadable entry alone", {{"101", ""}}, false},
      {"an unreadable entry before a member", {{"101", ""}, {"102", stat_of('S')}}, true},
      {"a zombie member", {{"101", ""}, {"103", stat_of('Z')}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    for (const auto& [entry, text] : c.stats) {
      std::filesystem::create_directories(root.path() / entry);
      if (text.empty()) {
        std::filesystem::create_directory(root.path() / entry / "stat");
      } else {
        std::ofstream(root.path() / entry / "stat") << text;
      }
    }
    EXPECT_EQ(process_group_has_live_member(static_cast<pid_t>(group), root.path()), c.live);
  }
}

TEST(ChildProcessTest, LineLongerThanTheCapFailsWithoutWaitingForItsEnd) {
  const struct {
    int bytes;
    const char* after;  // what the child does after writing the bytes
    IoOutcome outcome;
  } cases[] = {
      {1024, "echo; sleep 30", IoOutcome::Ok},
      {1025, "echo; sleep 30", IoOutcome::Error},
      {20000, "sleep 30", IoOutcome::Error},  // no line feed and no end: the cap ends the read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto child = start("sh", {"-c", "head -c " + std::to_string(c.bytes) + " /dev/zero | tr '\\0' a; " + c.after}, {},
                       1024);
    ASSERT_TRUE(child);
    const auto line = child->read_line(milliseconds(60000));
    EXPECT_EQ(line.outcome, c.outcome) << line.error;
    if (c.outcome == IoOutcome::Ok) {
      EXPECT_EQ(line.line, std::string(1024, 'a'));
    } else {
      EXPECT_EQ(line.error, "line exceeds 1024 bytes");
    }
  }
}

TEST(ChildProcessTest, TermIgnoringChildIsKilledAfterTheGrace) {
  auto child = start("sh", {"-c", "trap '' TERM; echo ready; sleep 30"});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->read_line(milliseconds(5000)).line, "ready");
  const auto status = child->terminate();
  ASSERT_TRUE(status.signal);
  EXPECT_EQ(*status.signal, SIGKILL);
  EXPECT_FALSE(status.code);
}

TEST(ChildProcessTest, WriteToExitedChildIsAnErrorNotASignal) {
  auto child = start("true", {});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait_for(milliseconds(5000)));
  const std::string big(1 << 20, 'x');
  const auto r = child->write_all(big, milliseconds(2000));
  EXPECT_EQ(r.outcome, IoOutcome::Error);
  EXPECT_EQ(r.error, "Broken pipe");
}

TEST(ChildProcessTest, WriteTimesOutWhenTheChildDoesNotRead) {
  auto child = start("sleep", {"30"});
  ASSERT_TRUE(child);
  const std::string big(4 << 20, 'x');  // far beyond a pipe buffer
  EXPECT_EQ(child->write_all(big, milliseconds(200)).outcome, IoOutcome::TimedOut);
}

TEST(ChildProcessTest, StderrIsDrainedAndOnlyTheTailKept) {
  // 1 MiB of stderr would block a child whose stderr nobody reads.
  auto child = start("sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' a >&2; printf END >&2; echo done"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->read_line(milliseconds(10000)).line, "done");
  ASSERT_TRUE(child->wait_for(milliseconds(10000)));
  const auto tail = child->stderr_text(milliseconds(5000));
  EXPECT_EQ(tail.size(), ChildProcess::kStderrTailBytes);
  EXPECT_EQ(tail.substr(tail.size() - 4), "aEND");
}

TEST(ChildProcessTest, ExitStatusDistinguishesCodeAndSignal) {
  auto exited = start("sh", {"-c", "exit 3"});
  auto killed = start("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(exited && killed);
  const auto a = exited->wait_for(milliseconds(5000));
  const auto b = killed->wait_for(milliseconds(5000));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->code, 3);
  EXPECT_FALSE(a->success());
  EXPECT_FALSE(b->code);
  EXPECT_EQ(b->signal, SIGKILL);
}

TEST(ChildProcessTest, ChildSpawnedFromAShortLivedThreadOutlivesThatThread) {
  std::unique_ptr<ChildProcess> child;
  std::thread([&] { child = start("sleep", {"30"}); }).join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(child->wait_for(milliseconds(10)));  // still running
}

// The exit reaper and a child's owner reap the same child at once; the
// owner's reap lands while the exit reaper is about to signal the child's
// group (tests/platform/tools/reaper_race.cpp holds that moment open). No
// signal may go to the group of a pid that was reaped: by then the id can
// name another process.
TEST(ChildProcessTest, ExitReaperNeverSignalsAChildItsOwnerReaped) {
  const auto tool = std::filesystem::path(NORVIX_TEST_TOOLS_DIR) / "reaper_race";
  const auto run = test::run_program(tool, {"reaper_race"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "signals to reaped pids: 0\n") << run.err;
}

}  // namespace
}  // namespace norvix
