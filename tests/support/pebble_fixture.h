// Test harness for pebble_fixture.py: a throwaway ACME CA (Debian's pebble
// with pebble-challtestsrv as its DNS) on loopback ports, validating HTTP-01
// challenges of "localhost" at 127.0.0.1:<http port>. Starting takes a few
// seconds (pebble makes its keys). One test thread uses an instance; both
// servers end with it.
#pragma once

#include <filesystem>
#include <string>

#include "support/script_server.h"
#include "support/temp_dir.h"

namespace norvix::test {

struct PebbleOptions {
  int http_port = 0;         // where pebble connects for HTTP-01
  int nonce_reject_pct = 0;  // PEBBLE_WFE_NONCEREJECT
  int authz_reuse_pct = 0;   // PEBBLE_AUTHZREUSE
};

class PebbleFixture {
 public:
  explicit PebbleFixture(const PebbleOptions& options);

  const std::string& directory_url() const { return directory_; }
  // Verifies pebble's own https answers.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // The root of the certificates pebble issues.
  const std::filesystem::path& root_file() const { return root_file_; }

 private:
  TempDir dir_;
  ScriptServer server_;
  std::string directory_;
  std::filesystem::path ca_file_;
  std::filesystem::path root_file_;
};

}  // namespace norvix::test
