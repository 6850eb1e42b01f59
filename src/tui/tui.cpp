#include "tui/tui.h"

#include <cstdio>

namespace norvix {

// The terminal UI is not built yet; say so instead of pretending to run.
int run_tui(int, char**) {
  std::fputs("norvix: this build has no terminal UI yet / 此版本尚未包含终端界面\n", stderr);
  return 1;
}

}  // namespace norvix
