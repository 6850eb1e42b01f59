#include "support/slowed_steps.h"

#include <string>

namespace norvix::test {
namespace {

// Wraps each (module, class, method) of STEPS once its module is imported,
// whatever imports it; runs before the worker script's first line. A model
// pass sleeps `secs`, and `per_position` for each position past the first of
// its input's last axis (the tokens it reads); an encode's batch spins
// `per_row` of processor time for each of its rows.
constexpr const char* kHook = R"(import builtins, sys, time
real_import = builtins.__import__
def slowed(inner, secs, per_position):
    def slow(*a, **k):
        inputs = a[1] if len(a) > 1 else k.get('inputs')
        time.sleep(secs + per_position * max(0, getattr(inputs, 'shape', (1,))[-1] - 1))
        return inner(*a, **k)
    return slow
def spun(inner, per_row):
    def slow(self, rows, *a, **k):
        end = time.thread_time() + per_row * len(rows)
        while time.thread_time() < end:
            pass
        return inner(self, rows, *a, **k)
    return slow
def slowed_import(name, *args, **kwargs):
    module = real_import(name, *args, **kwargs)
    for module_name, class_name, method, wrap, *delays in STEPS:
        owner = getattr(sys.modules.get(module_name), class_name, None)
        mark = '_slowed_' + method
        if sum(delays) > 0 and owner is not None and not owner.__dict__.get(mark):
            setattr(owner, method, wrap(getattr(owner, method), *delays))
            setattr(owner, mark, True)
    return module
builtins.__import__ = slowed_import
)";

}  // namespace

SlowedSteps::SlowedSteps(const StepDelays& delays) {
  const auto pass = std::to_string(delays.model_pass) + ", " + std::to_string(delays.read_position);
  const std::string steps =
      "STEPS = [\n"
      "    ('mlx_lm.models.llama', 'Model', '__call__', slowed, " + pass + "),\n"
      "    ('mlx_vlm.models.qwen2_vl.language', 'LanguageModel', '__call__', slowed, " + pass + "),\n"
      "    ('mlx_ipc_embed_model', 'LoadedEncoder', '_encode_batch', spun, " + std::to_string(delays.embed_text) + "),\n"
      "]\n";
  write_file(dir_ / "sitecustomize.py", kHook + steps);
}

EnvOverrides SlowedSteps::env() const { return {{"PYTHONPATH", dir_.path().string()}}; }

}  // namespace norvix::test
