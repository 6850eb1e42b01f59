// EngineHost: what the model engine manager needs from its neighbours — the
// machine's memory and hardware profile, the model inspection estimates and
// the resident worker. The production host forwards to those modules; tests
// hand in a fake.
//
// Implementations must be safe to call from several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "inference/kv_group_fit.h"
#include "inference/worker_exchanges.h"

namespace norvix {

struct MemorySampleMib {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

// How a desktop action waits for a worker busy with other requests: one
// bound for all its waits together (zero: the desktop bound,
// desktop_worker_wait), the time its waits took so far (added to as they
// end; none: nothing counted), its own cancellation (set when its model
// is unloaded meanwhile; none: only the program's stop ends the wait), and
// the ticket of the work it belongs to (the user's load, taken once for all
// its pieces; none: the warm-up is accepted as work of its own).
struct WorkerWait {
  std::chrono::milliseconds bound{0};
  std::shared_ptr<std::atomic<std::int64_t>> waited_ms;
  std::shared_ptr<std::atomic<bool>> cancelled;
  WorkTicket work;
};

// The part of the hardware profile an engine keeps.
struct EngineHardware {
  std::uint32_t cpu_threads = 1;
  std::uint64_t memory_gb = 0;
};

class EngineHost {
 public:
  virtual ~EngineHost() = default;

  // Machine memory and the Metal memory-pool budget.
  virtual MemorySampleMib sample_memory() = 0;
  virtual double metal_pool_fraction() = 0;
  virtual std::uint64_t usable_metal_memory_mb(std::uint64_t total_mib, double fraction) = 0;
  virtual EngineHardware detect_hardware() = 0;

  // Estimates of the model inspection.
  virtual std::uint64_t model_weight_mib(const std::string& path, std::string_view model_id) = 0;
  virtual std::uint64_t activation_kv_slack_mib(std::string_view model_id) = 0;

  // The resident worker.
  virtual bool resident_worker_enabled() = 0;
  // A running worker with this model loaded, or the error text; a worker
  // busy with other requests is waited for as `wait` says.
  virtual Status<std::string> ensure_resident_worker(const std::string& model_path, const WorkerWait& wait) = 0;
  // The files at this canonical path are loaded (a model was registered
  // with them): a worker holding them stays wanted.
  virtual void resident_files_loaded(const std::string& canonical_path) = 0;
  // The files are no longer loaded: the worker holding them, or being
  // started with them, goes (as its holder lets it go), and the requests
  // waiting for them end; true when a worker held or was starting them.
  // Quick: never waits for the worker nor for its exit.
  virtual bool resident_files_unloaded(const std::string& canonical_path) = 0;
  // A registration of these files was undone (its load failed its check):
  // no unload; a worker holding them that no request uses may go. Quick.
  virtual void resident_load_rolled_back(const std::string& /*canonical_path*/) {}
  // The KV-cache group-size change the worker reported when it loaded this
  // model; none by default.
  virtual std::optional<KvGroupFit> resident_kv_fit(const std::string& /*model_path*/) { return std::nullopt; }
};

}  // namespace norvix
