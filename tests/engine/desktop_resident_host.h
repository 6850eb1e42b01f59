// Scripted memory figures, and the resident worker as the desktop program
// reaches it: the warm-up within the desktop bound, the real unload.
#pragma once

#include <optional>
#include <string>

#include "engine/fake_engine_host.h"
#include "engine/live_engine_host.h"
#include "inference/python_interpreter.h"
#include "inference/resident_worker.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"

namespace norvix::test {

class DesktopResidentHost : public FakeEngineHost {
 public:
  bool resident_worker_enabled() override { return hooks_.enabled(); }
  Status<std::string> ensure_resident_worker(const std::string& path, const WorkerWait& wait) override {
    return hooks_.ensure(path, wait);
  }
  void resident_files_loaded(const std::string& canonical) override { hooks_.files_loaded(canonical); }
  bool resident_files_unloaded(const std::string& canonical) override { return hooks_.files_unloaded(canonical); }
  void resident_load_rolled_back(const std::string& canonical) override { hooks_.load_rolled_back(canonical); }
  std::optional<KvGroupFit> resident_kv_fit(const std::string& path) override { return hooks_.kv_fit(path); }

 private:
  ResidentWorkerHooks hooks_ = live_resident_worker_hooks();
};

// The fault-injecting fake workers in place of the real ones (their "hold"
// markers in `hold_dir`, their loads held while `load_hold_file` exists), the
// resident worker switched on, for the life of `env`.
inline void use_fake_workers(ScopedEnv& env, const std::string& hold_dir, const std::string& load_hold_file) {
  env.set("VESMAR_PYTHON", test_python())
      .set("VESMAR_MLX_SCRIPT", (fake_workers_dir() / "fake_mlx_chat.py").string())
      .set("VESMAR_MLX_WORKER_SCRIPT", (fake_workers_dir() / "fake_mlx_worker.py").string())
      .set("VESMAR_MLX_RESIDENT", std::nullopt)
      .set("FAKE_WORKER_CONTENT", std::nullopt)
      .set("FAKE_PING_NOT_OK", std::nullopt)
      .set("FAKE_HOLD_DIR", hold_dir)
      .set("FAKE_LOAD_HOLD_FILE", load_hold_file)
      .set("HF_HUB_OFFLINE", "1");
  set_resident_worker_switch(true);
  resolve_python_interpreter();
}

}  // namespace norvix::test
