// MemoryOptimizer: the process-wide registry of the memory booked for loaded
// models (an estimate per model id and their sum), and the model keep-alive.
//
// One instance per process (global_memory_optimizer), never dropped; tests
// build their own. All methods are safe from any thread: the models table and
// the total each sit behind a mutex, always taken models first.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_settings.h"

namespace norvix {

enum class QuantizationType { None, Q4KM, Q5KM, Q6K, Q8_0 };
std::string_view quantization_type_name(QuantizationType q);

struct ModelMemoryRecord {
  std::string model_name;
  std::chrono::steady_clock::time_point loaded_at;
  std::chrono::steady_clock::time_point last_used;
  std::int64_t loaded_at_unix_ms = 0;
  std::uint64_t access_count = 0;
  double memory_mb = 0.0;
  QuantizationType quantization = QuantizationType::None;
};

class MemoryOptimizer {
 public:
  explicit MemoryOptimizer(KeepAlive keep_alive);

  // Replaces any record of the id with a fresh one of `memory_mb`.
  void book(const std::string& model_id, double memory_mb);
  // Removes the id's record; the removed record, if there was one.
  std::optional<ModelMemoryRecord> release(const std::string& model_id);

  std::optional<ModelMemoryRecord> record(const std::string& model_id) const;
  double total_mb() const;
  // Reported only; nothing unloads idle models.
  std::uint64_t idle_timeout_secs() const { return idle_timeout_secs_; }

 private:
  mutable std::mutex models_mu_;
  std::map<std::string, ModelMemoryRecord, std::less<>> models_;
  mutable std::mutex total_mu_;
  double total_mb_ = 0.0;
  std::uint64_t idle_timeout_secs_;
};

// Created on first use from the keep-alive setting.
std::shared_ptr<MemoryOptimizer> global_memory_optimizer();

}  // namespace norvix
