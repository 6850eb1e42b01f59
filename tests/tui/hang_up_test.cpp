// The terminal going away under the UI: the program sits on a pseudo-terminal
// that the test closes. It must end with its error instead of spinning on a
// dead input (the pty is not its controlling terminal, so no SIGHUP comes).
#include <gtest/gtest.h>
#include "test_locations.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace norvix::tui {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what is there within `wait` from `fd` into `out`; false at end of file or error.
bool read_some(int fd, std::string& out, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

TEST(TuiHangUp, ClosedTerminalEndsTheUiWithItsError) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const winsize size{30, 100, 0, 0};
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
  const std::string slave_name = ::ptsname(master);
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);

  std::vector<std::string> env_text{"TERM=xterm"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("TERM=", 0) != 0 && entry.rfind("LANG=", 0) != 0 && entry.rfind("LC_", 0) != 0) {
      env_text.push_back(entry);
    }
  }
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const std::string program = (std::filesystem::path(NORVIX_TEST_BINARY).parent_path() / "vesm").string();
  std::string arg0 = "vesm", arg1 = "-t";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    ::dup2(slave, STDIN_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execve(program.c_str(), argv, env.data());
    ::_exit(127);
  }
  ::close(err[1]);

  // Wait for the first frame (reading it, so the program never blocks on a full pty).
  std::string screen;
  const auto deadline = Clock::now() + std::chrono::seconds(40);
  while (screen.find("[Tab]") == std::string::npos && Clock::now() < deadline) {
    ASSERT_TRUE(read_some(master, screen, std::chrono::milliseconds(50))) << screen;
  }
  ASSERT_NE(screen.find("\x1b[?1049h"), std::string::npos) << screen;
  ::close(master);

  std::string errors;
  while (read_some(err[0], errors, std::chrono::milliseconds(50)) && Clock::now() < deadline) {
  }
  ::close(err[0]);
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the program kept running after its terminal closed";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Found by the wait for input, or by the drawing if that came first.
  EXPECT_TRUE(errors.find("TUI运行失败: the terminal hung up") != std::string::npos ||
              errors.find("TUI运行失败: writing to the terminal failed") != std::string::npos)
      << errors;
}

}  // namespace
}  // namespace norvix::tui
