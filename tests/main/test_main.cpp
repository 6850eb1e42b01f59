// Entry of every test executable: the environment all tests share, then
// GoogleTest. Values already in the environment are kept, so a developer can
// point a run elsewhere.
//
// Every test sees a Hub on closed loopback ports, so nothing it runs (the
// program, a harness, a worker) reaches the public Hub unless the test names
// its own fixture; pip likewise installs from local folders only.
#include <cstdlib>
#include "test_locations.h"
#include <string>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

extern "C" const char* __asan_default_options() { return "detect_leaks=1:abort_on_error=0"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }

namespace {

constexpr const char* kClosedHub =
    R"({"official":"http://127.0.0.1:9","official_cdn":"http://127.0.0.1:9",)"
    R"("mirror":"http://127.0.0.1:11","mirror_cdn":"http://127.0.0.1:11","modelscope":"http://127.0.0.1:13"})";

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts.
  ::setenv("NORVIX_TEST_TOOLS_DIR", NORVIX_TEST_TOOLS_DIR, 0);
  ::setenv("NORVIX_TEST_PYTHON", NORVIX_TEST_SOURCE_DIR "/.venv/bin/python", 0);
  ::setenv("VESMAR_HUB_ENDPOINTS", kClosedHub, 0);
  // No pip run of a test reaches the package index unless the test asks for it.
  ::setenv("PIP_NO_INDEX", "1", 0);
  // The wheels of the shipped package list (scripts/setup.sh), read before a test moves HOME.
  if (const char* home = std::getenv("HOME")) {
    ::setenv("NORVIX_IPC_WHEELS_DIR", (std::string(home) + "/.cache/norvix/ipc-wheels").c_str(), 0);
  }
  // OpenSSL reads its configuration on the thread that first uses it and keeps
  // part of that thread's error state; a pool thread that ends after OpenSSL's
  // own clean-up at exit would leave it behind. Take that first use here.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
