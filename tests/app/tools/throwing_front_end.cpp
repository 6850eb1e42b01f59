// Test tool: the program's entry routine with a desktop front end that starts
// a child whose group holds a grandchild, leaves it running, prints the
// grandchild's process id on standard output and then throws. Run it with no
// argument (the desktop branch) and a temporary HOME.
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/entry.h"
#include "platform/process.h"

namespace {

// The child the front end leaves behind, still reachable (no leak report).
norvix::ChildProcess* left_running = nullptr;

int throwing_front_end(int, char**) {
  norvix::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "sleep 300 & echo $!; wait"};
  options.environment = norvix::build_child_environment({});
  options.stdin_mode = norvix::StdioMode::Null;
  auto started = norvix::ChildProcess::spawn(options);
  if (!started) throw std::runtime_error("spawn: " + started.error());
  left_running = started->release();
  const auto line = left_running->read_line(std::chrono::seconds(60));
  std::cout << line.line << std::endl;
  throw std::runtime_error("the front end gave up");
}

}  // namespace

int main(int argc, char** argv) { return norvix::run_entry(argc, argv, throwing_front_end); }
