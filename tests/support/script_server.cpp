/*
 * Starts a python3 script, parses its first output line as JSON and keeps the result as its
 * connection details. The constructor either ends with a running child and parsed info, or stops
 * the child and throws.
 */
#include "support/script_server.h"
#include "test_locations.h"

#include <signal.h>
#include <sys/wait.h>

#include <stdexcept>

#include "support/run_program.h"

namespace norvix::test {
namespace {

void stop(pid_t pid) {
  // SIGTERM lets the script take its own children down and reap them.
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

ScriptServer::ScriptServer(const std::string& script, const std::vector<std::string>& args,
                           const std::string& required) {
  std::vector<std::string> argv = {"python3", std::string(NORVIX_TEST_SOURCE_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  StartedProgram started = start_program("python3", std::move(argv));
  // With exceptions off, bad JSON gives a discarded value, which fails is_object() below.
  auto j = nlohmann::json::parse(started.first_line, nullptr, false);
  if (!j.is_object() || !j.contains(required)) {
    // A throwing constructor gets no destructor call, so the child is ended here.
    stop(started.pid);
    throw std::runtime_error(script + " did not start: " + started.first_line);
  }
  pid_ = started.pid;
  info_ = std::move(j);
}

ScriptServer::~ScriptServer() {
  if (pid_ > 0) stop(pid_);
}

}  // namespace norvix::test
