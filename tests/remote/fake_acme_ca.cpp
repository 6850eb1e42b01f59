#include "fake_acme_ca.h"

#include <signal.h>
#include <sys/wait.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/run_program.h"

namespace norvix::test {
namespace {

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

FakeAcmeCa::FakeAcmeCa(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"python3", std::string(NORVIX_TEST_SOURCE_DIR) + "/tests/support/fake_acme_ca.py",
                                   (dir_.path() / "ca").string()};
  argv.insert(argv.end(), options.begin(), options.end());
  StartedProgram started = start_program("python3", std::move(argv));
  const auto j = nlohmann::json::parse(started.first_line, nullptr, false);
  if (!j.is_object() || !j.contains("directory")) {
    stop(started.pid);
    throw std::runtime_error("fake ACME CA did not start: " + started.first_line);
  }
  pid_ = started.pid;
  directory_ = j["directory"].get<std::string>();
  ca_file_ = j["ca_file"].get<std::string>();
}

FakeAcmeCa::~FakeAcmeCa() {
  if (pid_ > 0) stop(pid_);
}

}  // namespace norvix::test
