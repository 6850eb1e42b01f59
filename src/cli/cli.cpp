#include "cli/cli.h"

#include <iostream>
#include <string>
#include <vector>

#include "cli/command_tree.h"
#include "cli/context.h"
#include "cli/output_check.h"
#include "base/log.h"

namespace norvix {

namespace {

// std::cout through a FailureKeepingBuffer while the command line runs.
class KeptStdout {
 public:
  KeptStdout() : kept_(std::cout.rdbuf()), previous_(std::cout.rdbuf(&kept_)) {}
  ~KeptStdout() { std::cout.rdbuf(previous_); }
  KeptStdout(const KeptStdout&) = delete;
  KeptStdout& operator=(const KeptStdout&) = delete;

 private:
  cli::FailureKeepingBuffer kept_;
  std::streambuf* previous_;
};

}  // namespace

int run_cli(int argc, char** argv) {
  const KeptStdout kept_stdout;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  cli::ParseOutcome parsed = cli::parse_cli_args(args);
  std::cout << parsed.out;
  std::cerr << parsed.err << std::flush;
  int status = parsed.exit_code;
  if (parsed.cli) status = cli::run_cli_command(*parsed.cli, std::cout);
  // An answer nobody received is no success ("0 done, 1 failed"). A command
  // that already failed said why; it keeps its own status.
  if (auto lost = cli::unwritten_output(std::cout); lost && status == 0) {
    log::error("tarvel::cli", "CLI执行失败: " + *lost);
    return 1;
  }
  return status;
}

}  // namespace norvix
