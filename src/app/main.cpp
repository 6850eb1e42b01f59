// Program entry: chooses the front end from the arguments.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argv;
  if (argc > 1) {
    std::fprintf(stderr, "vesm: this build has no command tree yet\n");
  } else {
    std::fprintf(stderr, "norvix: this build has no desktop window yet\n");
  }
  return 1;
}
