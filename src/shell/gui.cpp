#include "shell/gui.h"

#include <cstdio>

namespace norvix {

// The desktop window is not built yet; say so instead of pretending to run.
int run_gui(int, char**) {
  std::fputs("norvix: this build has no desktop window yet / 此版本尚未包含桌面窗口\n", stderr);
  return 1;
}

}  // namespace norvix
