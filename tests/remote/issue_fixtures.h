// Small fixtures of the issuance tests: the files of a directory with their
// bytes, a clock and sleeper that record the waits and advance without
// sleeping, and a free loopback port. Single test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "remote/acme_issue.h"
#include "support/loopback_port.h"

namespace norvix::test {

// Relative path -> content of every regular file under `dir`.
std::map<std::string, std::string> files_in(const std::filesystem::path& dir);

// Waits that take no time: each sleep is recorded and moves the clock on.
class FakeWaits {
 public:
  AcmeWaits waits();
  const std::vector<std::int64_t>& slept_ms() const { return slept_ms_; }

 private:
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::vector<std::int64_t> slept_ms_;
};


}  // namespace norvix::test
