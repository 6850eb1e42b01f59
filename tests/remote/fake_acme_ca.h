// Test harness for tests/support/fake_acme_ca.py: a scripted ACME CA on a
// loopback port that can hang at a chosen step or walk an order through
// chosen statuses. One test thread uses an instance; the CA ends with it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace norvix::test {

class FakeAcmeCa {
 public:
  // `options` are the script's flags ("--hang", "order", ...).
  explicit FakeAcmeCa(const std::vector<std::string>& options = {});
  ~FakeAcmeCa();
  FakeAcmeCa(const FakeAcmeCa&) = delete;
  FakeAcmeCa& operator=(const FakeAcmeCa&) = delete;

  const std::string& directory_url() const { return directory_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string directory_;
  std::filesystem::path ca_file_;
};

}  // namespace norvix::test
