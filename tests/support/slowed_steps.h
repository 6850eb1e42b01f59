// Real worker scripts whose steps each take at least a set time, for a test
// whose premise is that some work outlasts a bound on any machine: a Python
// start-up hook (sitecustomize.py on PYTHONPATH) makes each chosen step
// sleep first. The hook's folder lives as long as the object: keep it beyond
// the server whose workers use it. Single-threaded test use.
#pragma once

#include "support/server_harness.h"
#include "support/temp_dir.h"

namespace norvix::test {

// Seconds each step sleeps first; 0 leaves it as it is.
struct StepDelays {
  // Each pass of a text or vision-language model: every token it writes and
  // every step of reading a prompt.
  double model_pass = 0;
  // And in a pass, each position it reads beyond the first: a prompt of n
  // tokens takes (n - 1) of them, however its reading is cut into steps.
  double read_position = 0;
  // Each text of an embedding worker's batch, spent on the processor (spun,
  // not slept), so the worker is seen at work.
  double embed_text = 0;
};

class SlowedSteps {
 public:
  explicit SlowedSteps(const StepDelays& delays);
  // PYTHONPATH pointing at the hook, for a server's settings.
  EnvOverrides env() const;

 private:
  TempDir dir_;
};

}  // namespace norvix::test
