// Records of usage analytics: one completed chat turn and the running totals.
// Plain value types, shared by the analytics state and the application store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace norvix {

struct UsageTotals {
  std::uint64_t total_requests = 0;
  std::uint64_t total_errors = 0;
  std::uint64_t total_prompt_tokens_est = 0;
  std::uint64_t total_completion_tokens_est = 0;

  // Adds every counter, saturating at the 64-bit maximum.
  void add(const UsageTotals& delta);
  bool operator==(const UsageTotals&) const = default;
};

struct CompletedTurn {
  std::string id;
  std::string model_id;
  std::string reply_preview;
  std::optional<std::string> error;
  std::uint64_t started_at_ms = 0;
  std::uint64_t finished_at_ms = 0;
  std::uint64_t duration_ms = 0;
  std::uint32_t prompt_tokens_est = 0;
  std::uint32_t completion_tokens_est = 0;
  std::uint32_t total_tokens_est = 0;
  std::uint32_t max_tokens = 0;
  bool success = false;

  bool operator==(const CompletedTurn&) const = default;
};

}  // namespace norvix
