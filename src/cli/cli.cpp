#include "cli/cli.h"

#include <cstdio>

namespace norvix {

// The command tree is not built yet; say so instead of pretending to run.
int run_cli(int, char**) {
  std::fputs("vesm: this build has no command tree yet / 此版本尚未包含命令行命令\n", stderr);
  return 1;
}

}  // namespace norvix
