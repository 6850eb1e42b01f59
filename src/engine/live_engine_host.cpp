/*
 * Answers the engine's questions about the running process. Memory, Metal and weight queries go
 * straight to free functions, while everything about the resident worker goes through a set of
 * hooks, which may be partly or wholly empty. The live set forwards to the process-wide worker.
 * Its load path is the one with logic of its own: it makes sure the call counts as program work,
 * enters a worker exchange, then turns what is left of the wait bound into a single deadline.
 */
#include "engine/live_engine_host.h"

#include "base/metal_pool.h"
#include "engine/weight_estimate.h"
#include "inference/mlx_profile.h"
#include "inference/resident_worker.h"
#include "inference/subprocess_worker.h"
#include "inference/worker_exchanges.h"
#include "server/program_stop.h"
#include "system/hardware_profile.h"

namespace norvix {
namespace {

// Each hook is tested before it is called, because calling an empty std::function throws
// std::bad_function_call.
class LiveEngineHost : public EngineHost {
 public:
  explicit LiveEngineHost(ResidentWorkerHooks resident) : resident_(std::move(resident)) {}

  MemorySampleMib sample_memory() override {
    const auto [total, available] = system_memory_mib();
    return {total, available};
  }
  double metal_pool_fraction() override { return metal_memory_pool_fraction(); }
  std::uint64_t usable_metal_memory_mb(std::uint64_t total_mib, double fraction) override {
    // The namespace qualifier is needed: unqualified, the name would find this method and recurse
    // without end. The two weight estimates below rely on the same qualifier.
    return norvix::usable_metal_memory_mb(total_mib, fraction);
  }
  EngineHardware detect_hardware() override {
    const AppleSiliconConfig config = detect_apple_silicon_config();
    // A count of 0 becomes 1, and one too large for 32 bits is capped at UINT32_MAX instead of
    // wrapping in the cast.
    const auto threads = config.cpu_threads == 0 ? 1 : config.cpu_threads;
    return {static_cast<std::uint32_t>(threads > UINT32_MAX ? UINT32_MAX : threads), config.memory_gb};
  }
  std::uint64_t model_weight_mib(const std::string& path, std::string_view model_id) override {
    return norvix::model_weight_mib(path, model_id);
  }
  std::uint64_t activation_kv_slack_mib(std::string_view model_id) override {
    return norvix::activation_kv_slack_mib(model_id);
  }
  bool resident_worker_enabled() override { return resident_.enabled && resident_.enabled(); }
  Status<std::string> ensure_resident_worker(const std::string& model_path, const WorkerWait& wait) override {
    if (!resident_.ensure) return Err{std::string("resident worker unavailable")};
    return resident_.ensure(model_path, wait);
  }
  void resident_files_loaded(const std::string& canonical_path) override {
    if (resident_.files_loaded) resident_.files_loaded(canonical_path);
  }
  bool resident_files_unloaded(const std::string& canonical_path) override {
    return resident_.files_unloaded && resident_.files_unloaded(canonical_path);
  }
  void resident_load_rolled_back(const std::string& canonical_path) override {
    if (resident_.load_rolled_back) resident_.load_rolled_back(canonical_path);
  }
  std::optional<KvGroupFit> resident_kv_fit(const std::string& model_path) override {
    if (!resident_.kv_fit) return std::nullopt;
    return resident_.kv_fit(model_path);
  }

 private:
  ResidentWorkerHooks resident_;
};

// The warm-up of a desktop load: the worker is started with the model unless
// it stays busy with other requests for what is left of the load's bound, the
// load is cancelled (its model unloaded), or the program stops first (a
// warm-up asked for after the stop began starts nothing); the model then
// loads with its first chat.
Status<std::string> warm_resident_worker(const std::string& path, const WorkerWait& wait) {
  // A caller that brings its own work ticket keeps it; otherwise the work is accepted here. The
  // named local holds that acceptance until after the lease, declared later, has been destroyed.
  const auto accepted = wait.work ? AcceptedWork{} : accept_program_work();
  const auto lease = enter_worker_exchange(wait.work ? wait.work : accepted.ticket(), wait.cancelled);
  if (!lease) return Err{std::string(kExchangesStopped)};
  // A bound of zero or less means the caller set none, so the desktop default applies.
  const auto bound = wait.bound.count() > 0 ? wait.bound : std::chrono::milliseconds(desktop_worker_wait());
  const auto left = worker_wait_left(bound, wait.waited_ms);
  auto ready = ensure_resident_worker(
      path, SlotWait{std::chrono::steady_clock::now() + left, lease.cancelled(), wait.waited_ms});
  // Only the expired wait is reworded, and the text names the whole bound, not the part that was
  // left. Other errors pass through unchanged.
  if (!ready.ok() && ready.error() == kCallerDeadlinePassed) {
    return Err{worker_busy_text(std::chrono::duration_cast<std::chrono::seconds>(bound))};
  }
  return ready;
}

}  // namespace

ResidentWorkerHooks live_resident_worker_hooks() {
  // The hooks are matched to the struct's fields by position. The first file hook and the last one
  // have the same signature, so swapping them would still compile.
  return {[] { return resident_worker_enabled(); },
          [](const std::string& path, const WorkerWait& wait) { return warm_resident_worker(path, wait); },
          [](const std::string& canonical) { resident_files_loaded(canonical); },
          [](const std::string& canonical) { return resident_files_unloaded(canonical); },
          [](const std::string& path) { return resident_worker_kv_fit(path); },
          [](const std::string& canonical) { resident_load_rolled_back(canonical); }};
}

std::shared_ptr<EngineHost> make_live_engine_host(ResidentWorkerHooks resident) {
  return std::make_shared<LiveEngineHost>(std::move(resident));
}

}  // namespace norvix
