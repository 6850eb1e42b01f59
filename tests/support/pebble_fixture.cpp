#include "support/pebble_fixture.h"

#include <signal.h>
#include <sys/wait.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/run_program.h"

namespace norvix::test {
namespace {

void stop(pid_t pid) {
  // SIGTERM lets the script take pebble and its DNS server down and reap them.
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

PebbleFixture::PebbleFixture(const PebbleOptions& options) {
  StartedProgram started = start_program(
      "python3", {"python3", std::string(NORVIX_TEST_SOURCE_DIR) + "/tests/support/pebble_fixture.py",
                  (dir_.path() / "pebble").string(), std::to_string(options.http_port), "--nonce-reject",
                  std::to_string(options.nonce_reject_pct), "--authz-reuse", std::to_string(options.authz_reuse_pct)});
  const auto j = nlohmann::json::parse(started.first_line, nullptr, false);
  if (!j.is_object() || !j.contains("directory")) {
    stop(started.pid);
    throw std::runtime_error("pebble fixture did not start: " + started.first_line);
  }
  pid_ = started.pid;
  directory_ = j["directory"].get<std::string>();
  ca_file_ = j["ca_file"].get<std::string>();
  root_file_ = j["root_file"].get<std::string>();
}

PebbleFixture::~PebbleFixture() {
  if (pid_ > 0) stop(pid_);
}

}  // namespace norvix::test
