// The EngineHost of the running program: memory from this machine, the
// process-wide Metal pool fraction, the live hardware profile, the model
// inspection estimates, and the resident worker through hooks (the
// process-wide worker unless told otherwise).
//
// The host holds no state besides the hooks; safe from any thread as long as
// the hooks are.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/engine_host.h"

namespace norvix {

// How the engine reaches the resident worker. A missing `enabled` hook means
// there is no resident worker: nothing is warmed or shut down.
struct ResidentWorkerHooks {
  std::function<bool()> enabled;
  std::function<Status<std::string>(const std::string& model_path, const WorkerWait& wait)> ensure;
  std::function<void(const std::string& canonical_path)> files_loaded;
  std::function<bool(const std::string& canonical_path)> files_unloaded;
  std::function<std::optional<KvGroupFit>(const std::string& model_path)> kv_fit;  // may be empty
  std::function<void(const std::string& canonical_path)> load_rolled_back;          // may be empty
};

// The process-wide resident worker's switch, ensure and shutdown.
ResidentWorkerHooks live_resident_worker_hooks();

std::shared_ptr<EngineHost> make_live_engine_host(ResidentWorkerHooks resident = live_resident_worker_hooks());

}  // namespace norvix
