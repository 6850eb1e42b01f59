// UsageAnalyticsState: every chat turn served (GUI chat and HTTP endpoints):
// the open turns, the 120 most recent completed turns and four running totals,
// mirrored into the application store.
//
// Shared by std::shared_ptr; every operation is safe from any thread. The
// in-memory table sits behind a mutex that is never held during a database
// write; a second mutex keeps the writes in completion order. The store gets
// totals as deltas, so a failed load at start-up or a second process sharing
// the database never overwrites totals that were saved before.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/usage_records.h"
#include "base/result.h"

namespace norvix {

class AppStore;

inline constexpr std::size_t kRecentTurnLimit = 120;
inline constexpr std::string_view kUsageHistoryCleared = "使用分析历史已清空";
inline constexpr std::string_view kStaleTurnError =
    "stale active turn (auto-closed; likely client disconnect or missing completion) / "
    "进行中会话超时自动关闭（可能为连接中断或未收到完成回调）";

struct ActiveTurn {
  std::string id;
  std::string model_id;
  std::string user_message_preview;
  std::uint64_t started_at_ms = 0;
  std::uint64_t messages_in_request = 0;
  std::uint32_t prompt_tokens_est = 0;
  std::uint32_t max_tokens = 0;
};

struct UsageAnalyticsSnapshot {
  std::vector<ActiveTurn> active_turns;     // in the order opened
  std::vector<CompletedTurn> recent_turns;  // newest first
  UsageTotals totals;
};

// The JSON records answered to the front end, keys in their fixed order.
nlohmann::ordered_json usage_snapshot_to_json(const UsageAnalyticsSnapshot& snapshot);

// First `max_chars` code points of `text`, followed by "…" when it had more.
std::string preview_text(std::string_view text, std::size_t max_chars);

// The stale limit in milliseconds from VESMAR_USAGE_ACTIVE_STALE_SECS, else
// VESMAR_CHAT_TIMEOUT_SECS (default 900) plus 180 seconds; read on every call.
std::uint64_t stale_turn_limit_ms();

class UsageAnalyticsState {
 public:
  using Clock = std::function<std::uint64_t()>;  // Unix milliseconds

  // `store` may be null (nothing is persisted). `clock` defaults to the wall clock.
  explicit UsageAnalyticsState(std::shared_ptr<AppStore> store, Clock clock = {});

  // Builds the state from the store's saved turns and totals; a failed load
  // starts empty (the saved totals stay untouched in the store).
  static std::shared_ptr<UsageAnalyticsState> load(std::shared_ptr<AppStore> store, Clock clock = {});

  std::string begin_usage_turn(const std::string& model_id, const std::string& user_message_preview,
                               std::uint64_t messages_in_request, std::uint32_t prompt_tokens_est,
                               std::uint32_t max_tokens);
  void record_turn_success(const std::string& turn_id, std::string_view reply, std::uint32_t prompt_tokens_est,
                           std::uint32_t max_tokens);
  void record_turn_failure(const std::string& turn_id, std::string_view error, std::uint32_t prompt_tokens_est);

  // Closes stale open turns as failures, then answers a snapshot.
  UsageAnalyticsSnapshot get_usage_analytics();
  // Empties the history and totals (open turns stay). Answers the cleared
  // text, or an Internal error when the store write failed (memory is cleared
  // either way).
  Result<std::string> clear_usage_analytics_history();

 private:
  void close_turn(const std::string& turn_id, CompletedTurn turn, const UsageTotals& delta, bool keep_max_tokens);

  std::shared_ptr<AppStore> store_;
  Clock clock_;
  std::mutex mu_;          // guards the three members below
  std::mutex persist_mu_;  // orders store writes; taken while mu_ is held, kept after it is released
  std::vector<ActiveTurn> active_turns_;
  std::deque<CompletedTurn> recent_turns_;
  UsageTotals totals_;
};

}  // namespace norvix
