// One usage turn of a desktop chat or batch item, opened on construction and
// closed exactly once: by success() or failure(), or else as failed when the
// guard goes (an exception left the command), so no turn stays open.
//
// Owned by the one job that runs the call; not shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "analytics/usage_analytics.h"

namespace norvix::commands {

inline constexpr std::string_view kTurnAbandoned = "chat command ended before its inference finished";

class UsageTurn {
 public:
  UsageTurn(UsageAnalyticsState& analytics, const std::string& model, std::uint64_t message_count,
            std::uint32_t prompt_estimate, std::uint32_t max_tokens, const std::string& preview)
      : analytics_(&analytics),
        id_(analytics.begin_usage_turn(model, preview, message_count, prompt_estimate, max_tokens)),
        prompt_estimate_(prompt_estimate),
        max_tokens_(max_tokens) {}
  UsageTurn(UsageTurn&& other) noexcept
      : analytics_(std::exchange(other.analytics_, nullptr)),
        id_(std::move(other.id_)),
        prompt_estimate_(other.prompt_estimate_),
        max_tokens_(other.max_tokens_) {}
  UsageTurn(const UsageTurn&) = delete;
  UsageTurn& operator=(const UsageTurn&) = delete;
  UsageTurn& operator=(UsageTurn&&) = delete;
  ~UsageTurn() {
    try {
      failure(kTurnAbandoned);
    } catch (...) {
      // The usage state logs its own failures; a guard never throws.
    }
  }

  const std::string& id() const { return id_; }

  void success(std::string_view reply) {
    if (auto* analytics = std::exchange(analytics_, nullptr)) {
      analytics->record_turn_success(id_, reply, prompt_estimate_, max_tokens_);
    }
  }
  void failure(std::string_view error) {
    if (auto* analytics = std::exchange(analytics_, nullptr)) {
      analytics->record_turn_failure(id_, error, prompt_estimate_);
    }
  }

 private:
  UsageAnalyticsState* analytics_;
  std::string id_;
  std::uint32_t prompt_estimate_;
  std::uint32_t max_tokens_;
};

}  // namespace norvix::commands
