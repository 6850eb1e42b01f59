// Test harness for tests/support/fake_acme_ca.py: a scripted ACME CA on a
// loopback port that can hang at a chosen step or walk an order through
// chosen statuses. One test thread uses an instance; the CA ends with it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/script_server.h"
#include "support/temp_dir.h"

namespace norvix::test {

class FakeAcmeCa {
 public:
  // `options` are the script's flags ("--hang", "order", ...).
  explicit FakeAcmeCa(const std::vector<std::string>& options = {});

  std::string directory_url() const { return server_.info()["directory"].get<std::string>(); }
  std::filesystem::path ca_file() const { return server_.info()["ca_file"].get<std::string>(); }

 private:
  static std::vector<std::string> arguments(const TempDir& dir, const std::vector<std::string>& options);

  TempDir dir_;
  ScriptServer server_;
};

}  // namespace norvix::test
