#include "cli/run_vesm.h"

#include <filesystem>

namespace norvix::test {

ProgramRun run_vesm(const std::vector<std::string>& args) {
  const auto program = std::filesystem::path(NORVIX_TEST_BINARY).parent_path() / "vesm";
  std::vector<std::string> argv{"vesm"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(program, argv);
}

}  // namespace norvix::test
