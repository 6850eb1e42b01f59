/*
 * Forks the harness program with a merged environment, its standard output on a pipe and its
 * standard error in a log file. The constructor blocks until the child's first line gives the
 * ports, so a finished object has a server to talk to. Stopping is split into a signal and a
 * polled wait; the stored exit code and the signalled flag let both be called repeatedly.
 */
#include "support/server_harness.h"
#include "test_locations.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace norvix::test {

namespace {
std::filesystem::path harness_binary() {
  const char* dir = std::getenv("NORVIX_TEST_TOOLS_DIR");
  if (dir == nullptr) throw std::runtime_error("NORVIX_TEST_TOOLS_DIR is not set");
  return std::filesystem::path(dir) / "openai_server_harness";
}

std::vector<std::string> child_environment(const EnvOverrides& env, const std::filesystem::path& data_dir) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars["NORVIX_HARNESS_DATA_DIR"] = data_dir.string();
  // The business cache (model lists) stays in the harness's own folder.
  vars["XDG_CACHE_HOME"] = (data_dir.parent_path() / "cache").string();
  // Overrides come last, so a test can replace or remove even the two folders set above.
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::string read_line_from(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  // End of file before a newline: the partial text is returned, for the caller's error message.
  return line;
}
}  // namespace

ServerHarness::ServerHarness(const EnvOverrides& env) {
  data_dir_ = dir_.path() / "data";
  std::filesystem::create_directories(data_dir_);
  const auto binary = harness_binary();
  const auto log_path = dir_.path() / "harness.log";
  auto env_strings = child_environment(env, data_dir_);
  std::vector<char*> envp;
  // These pointers borrow from env_strings, which must stay unchanged until the child has called
  // execve.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary_str = binary.string();
  char* argv[] = {binary_str.data(), nullptr};

  int out_pipe[2];
  // Close-on-exec keeps the pipe and log descriptors out of the new program; the dup2 copies lack
  // the flag, so its output streams survive.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::close(out_pipe[0]);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(log_fd);
  // The parent's write end is closed by now, so a child that dies early gives end of file here,
  // not an endless wait.
  const auto line = read_line_from(out_pipe[0]);
  ::close(out_pipe[0]);
  if (line.rfind("PORT ", 0) != 0) {
    stop();
    throw std::runtime_error("harness did not print its port: '" + line + "'; log: " + log());
  }
  // For "PORT 8080 8443", stoi stops at the space and gives 8080; the search from index 5 finds
  // that space at 9, and the rest gives 8443.
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  if (const auto space = line.find(' ', 5); space != std::string::npos) {
    https_port_ = static_cast<std::uint16_t>(std::stoi(line.substr(space + 1)));
  }
}

ServerHarness::~ServerHarness() { stop(); }

int ServerHarness::stop() {
  // The child is already reaped, so its pid must not be waited for or signalled again.
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return -1;
  signal_stop();
  int status = 0;
  // The harness drains with a bounded grace; a child that hangs far beyond it is killed.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return *exit_code_;
}

void ServerHarness::signal_stop() {
  // The exchange runs last, so the flag is set only when a signal is really about to be sent.
  if (pid_ <= 0 || exit_code_ || std::exchange(signalled_, true)) return;
  ::kill(pid_, SIGTERM);
}

ServerHarness& shared_server_harness() {
  static ServerHarness harness;
  return harness;
}

std::string ServerHarness::log() const { return read_file(dir_.path() / "harness.log"); }

}  // namespace norvix::test
