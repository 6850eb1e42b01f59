// Starts the resident worker for the model folder given as its argument,
// prints the worker's process id, then ends abruptly without shutting it
// down. The test checks that the worker does not outlive this process.
#include <cstdio>
#include <cstdlib>

#include "inference/resident_worker.h"
#include "support/mlx_fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto ensured = norvix::ensure_resident_worker(argv[1], norvix::test::test_slot_wait());
  if (!ensured.ok()) {
    std::fprintf(stderr, "%s\n", ensured.error().c_str());
    return 1;
  }
  std::printf("%d\n", norvix::resident_worker_pid().value_or(0));
  std::fflush(stdout);
  std::_Exit(0);
}
