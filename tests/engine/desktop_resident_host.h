// Scripted memory figures, and the resident worker as the desktop program
// reaches it: the warm-up within the desktop bound, the real unload.
#pragma once

#include <optional>
#include <string>

#include "engine/fake_engine_host.h"
#include "engine/live_engine_host.h"

namespace norvix::test {

class DesktopResidentHost : public FakeEngineHost {
 public:
  bool resident_worker_enabled() override { return hooks_.enabled(); }
  Status<std::string> ensure_resident_worker(const std::string& path, const WorkerWait& wait) override {
    return hooks_.ensure(path, wait);
  }
  void resident_files_loaded(const std::string& canonical) override { hooks_.files_loaded(canonical); }
  bool resident_files_unloaded(const std::string& canonical) override { return hooks_.files_unloaded(canonical); }
  std::optional<KvGroupFit> resident_kv_fit(const std::string& path) override { return hooks_.kv_fit(path); }

 private:
  ResidentWorkerHooks hooks_ = live_resident_worker_hooks();
};

}  // namespace norvix::test
