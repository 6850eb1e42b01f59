// The statistics of the last batch run, shared by the batch command (which
// replaces them at the end of every run with at least one request) and the
// statistics command. Created by the desktop set-up; any thread may read or
// replace them, readers never see a half-written record.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace norvix::commands {

struct BatchStats {
  std::uint64_t total_requests = 0;
  std::uint64_t successful_requests = 0;
  std::uint64_t failed_requests = 0;
  std::uint64_t total_duration_ms = 0;
  double avg_latency_ms = 0.0;
  double throughput_tokens_per_sec = 0.0;
  bool operator==(const BatchStats&) const = default;
};

class BatchStatsState {
 public:
  // All zeros before the first run.
  BatchStats last() const {
    std::shared_lock lock(mu_);
    return last_.value_or(BatchStats{});
  }
  void replace(const BatchStats& stats) {
    std::unique_lock lock(mu_);
    last_ = stats;
  }

 private:
  mutable std::shared_mutex mu_;
  std::optional<BatchStats> last_;
};

}  // namespace norvix::commands
