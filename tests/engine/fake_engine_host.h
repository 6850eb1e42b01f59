// A scripted EngineHost for engine tests: fixed memory figures, weights per
// model id, and a record of the resident-worker calls. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_host.h"

namespace norvix::test {

class FakeEngineHost : public EngineHost {
 public:
  MemorySampleMib memory{64000, 64000};
  double fraction = 0.9;
  std::uint64_t budget_mib = 50000;
  // When set, the budget of each limit (the real rule, say); else budget_mib at any limit.
  std::function<std::uint64_t(std::uint64_t total_mib, double fraction)> budget_rule;
  std::uint64_t default_weight_mib = 1000;
  std::map<std::string, std::uint64_t, std::less<>> weight_by_id;
  std::uint64_t slack_mib = 0;
  bool resident_enabled = false;
  // Slows each weight estimate, widening any window between check and insert.
  std::chrono::milliseconds weight_delay{0};

  MemorySampleMib sample_memory() override { return memory; }
  double metal_pool_fraction() override { return fraction; }
  std::uint64_t usable_metal_memory_mb(std::uint64_t total, double fraction) override {
    return budget_rule ? budget_rule(total, fraction) : budget_mib;
  }
  EngineHardware detect_hardware() override { return {6, 16}; }
  std::uint64_t model_weight_mib(const std::string&, std::string_view id) override {
    if (weight_delay.count() > 0) std::this_thread::sleep_for(weight_delay);
    auto it = weight_by_id.find(id);
    return it == weight_by_id.end() ? default_weight_mib : it->second;
  }
  std::uint64_t activation_kv_slack_mib(std::string_view) override { return slack_mib; }
  bool resident_worker_enabled() override { return resident_enabled; }
  // What the resident worker reports about the KV-cache group size it used.
  std::optional<KvGroupFit> kv_fit;
  std::optional<KvGroupFit> resident_kv_fit(const std::string&) override { return kv_fit; }
  Status<std::string> ensure_resident_worker(const std::string& path, const WorkerWait&) override {
    std::lock_guard lock(mu);
    ensured.push_back(path);
    return {};
  }
  void resident_files_loaded(const std::string&) override {}
  bool resident_files_unloaded(const std::string& canonical) override {
    std::lock_guard lock(mu);
    shutdowns.push_back(canonical);
    return true;
  }
  void resident_load_rolled_back(const std::string& canonical) override {
    std::lock_guard lock(mu);
    rolled_back.push_back(canonical);
  }

  std::mutex mu;
  std::vector<std::string> ensured;
  std::vector<std::string> shutdowns;    // files unloaded
  std::vector<std::string> rolled_back;  // registrations undone, files not unloaded
};

}  // namespace norvix::test
