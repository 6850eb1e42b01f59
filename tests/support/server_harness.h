// Runs the test-only HTTP server harness (tests/server/tools/openai_server_harness)
// as a child process: starts it with extra environment settings, learns the
// port it prints, and stops it with SIGTERM. Its standard error (the log) goes
// to a file that log() reads back. Single-threaded test use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace norvix::test {

using EnvOverrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The filler of the harness's /__test/large body and /__test/stream?pad=
// events: `n` bytes of the digits 0-9 over and over.
inline std::string cycling_digits(std::size_t n) {
  std::string digits(n, '0');
  for (std::size_t i = 0; i < n; ++i) digits[i] = static_cast<char>('0' + i % 10);
  return digits;
}

class ServerHarness {
 public:
  // `env` sets (or with nullopt removes) variables for the child only.
  explicit ServerHarness(const EnvOverrides& env = {});
  ~ServerHarness();
  ServerHarness(const ServerHarness&) = delete;
  ServerHarness& operator=(const ServerHarness&) = delete;

  std::uint16_t port() const { return port_; }
  // The remote HTTPS server's port (NORVIX_HARNESS_REMOTE_DATA_DIR); 0 without one.
  std::uint16_t https_port() const { return https_port_; }
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and waits; answers the exit code (-1 when killed by a signal).
  int stop();
  // Sends SIGTERM without waiting; stop() then only waits.
  void signal_stop();
  // Everything the harness wrote to standard error so far.
  std::string log() const;
  // The harness's temporary data directory.
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  TempDir dir_;
  std::filesystem::path data_dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t https_port_ = 0;
  std::optional<int> exit_code_;
  bool signalled_ = false;
};

// One harness with default settings, started on first use and stopped when
// the test program exits; for suites that need no settings of their own.
ServerHarness& shared_server_harness();

}  // namespace norvix::test
