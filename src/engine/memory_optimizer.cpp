/*
 * Keeps a table of memory booked per model together with a running total. Booking and releasing
 * hold both mutexes, table first, so the two change together; the readers take only the one they
 * need. The figures are the callers' estimates: nothing here measures, allocates or frees model
 * memory.
 */
#include "engine/memory_optimizer.h"

#include <array>
#include <cstdio>

#include "base/log.h"
#include "base/text.h"

namespace norvix {
namespace {

constexpr std::string_view kTarget = "tarvel::optimization::memory_optimizer";
// Indexed by the enum's numeric value, so the names must keep the order and number of the
// QuantizationType values.
constexpr std::array<std::string_view, 5> kQuantNames{"None", "Q4KM", "Q5KM", "Q6K", "Q8_0"};

std::string mb1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

std::string_view quantization_type_name(QuantizationType q) {
  return kQuantNames[static_cast<std::size_t>(q)];
}

MemoryOptimizer::MemoryOptimizer(KeepAlive keep_alive) : idle_timeout_secs_(keep_alive.secs) {
  if (keep_alive.explicit_value) {
    log::info("tarvel::memory_optimizer",
              "model idle timeout from OLLAMA_KEEP_ALIVE / VESMAR_MODEL_KEEP_ALIVE: " +
                  std::to_string(keep_alive.secs) + "s");
  }
}

void MemoryOptimizer::book(const std::string& model_id, double memory_mb) {
  std::lock_guard models(models_mu_);
  std::lock_guard total(total_mu_);
  // The old figure is subtracted before the new one is added. Booking a model at 4000 MB and again
  // at 5000 MB leaves 5000 in the total, not 9000.
  if (auto it = models_.find(model_id); it != models_.end()) {
    total_mb_ -= it->second.memory_mb;
    models_.erase(it);
  }
  const auto now = std::chrono::steady_clock::now();
  models_[model_id] = ModelMemoryRecord{model_id, now, now, now_ms(), 0, memory_mb,
                                        QuantizationType::None};
  total_mb_ += memory_mb;
  log::info(kTarget, "Model loaded: " + model_id + " (quantization: " +
                         std::string(quantization_type_name(QuantizationType::None)) +
                         ", memory: " + mb1(memory_mb) + " MB)");
}

std::optional<ModelMemoryRecord> MemoryOptimizer::release(const std::string& model_id) {
  std::lock_guard models(models_mu_);
  std::lock_guard total(total_mu_);
  auto it = models_.find(model_id);
  if (it == models_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the table's entry; the copy is still needed for the
  // total, the log and the caller.
  ModelMemoryRecord removed = std::move(it->second);
  models_.erase(it);
  total_mb_ -= removed.memory_mb;
  if (models_.empty()) total_mb_ = 0.0;  // no drift from float rounding once empty
  log::info(kTarget, "Model unloaded: " + model_id + " (freed: " + mb1(removed.memory_mb) +
                         " MB, total: " + mb1(total_mb_) + " MB)");
  return removed;
}

std::optional<ModelMemoryRecord> MemoryOptimizer::record(const std::string& model_id) const {
  std::lock_guard models(models_mu_);
  auto it = models_.find(model_id);
  if (it == models_.end()) return std::nullopt;
  return it->second;
}

double MemoryOptimizer::total_mb() const {
  std::lock_guard total(total_mu_);
  return total_mb_;
}

std::shared_ptr<MemoryOptimizer> global_memory_optimizer() {
  // Initialisation of a local static runs once even when several threads arrive together, so the
  // keep-alive setting is read a single time here.
  static const std::shared_ptr<MemoryOptimizer> instance =
      std::make_shared<MemoryOptimizer>(model_keep_alive());
  return instance;
}

}  // namespace norvix
