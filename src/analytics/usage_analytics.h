// UsageAnalyticsState: every chat turn served (GUI chat and HTTP endpoints):
// the open turns, the 120 most recent completed turns and four running totals,
// mirrored into the application store.
//
// Shared by std::shared_ptr; every operation is safe from any thread. The
// in-memory table sits behind a mutex that is never held during a database
// write. Closing a turn never waits for the store: the turn and its totals
// join a queue that the state's own writer thread writes in completion order
// (one transaction per batch), so a database another program holds stalls no
// answer. A batch the store refuses stays queued and is tried again. The
// queue keeps at most kRecentTurnLimit turns, the most the store keeps
// anyway, and the totals of every turn it held; `stop` (or the destructor)
// writes what is queued, waiting at most kStoreBusyWait, then joins the
// writer. The store gets totals as deltas, so a failed load at start-up or a
// second process sharing the database never overwrites totals that were
// saved before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/usage_records.h"
#include "base/result.h"

namespace norvix {

class AppStore;

inline constexpr std::size_t kRecentTurnLimit = 120;
// How long one background write of queued turns waits for a held database
// before it leaves them queued for its next try.
inline constexpr std::chrono::milliseconds kUsageWriteBusyWait{200};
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
  ~UsageAnalyticsState();
  UsageAnalyticsState(const UsageAnalyticsState&) = delete;
  UsageAnalyticsState& operator=(const UsageAnalyticsState&) = delete;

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

  // Writes the queued turns now, waiting for a held database as long as the
  // store allows; what is not written stays queued.
  Status<> flush();
  // Stops the writer: writes what is queued (waiting at most kStoreBusyWait),
  // logs what could not be written (turns, requests, tokens), and joins the
  // thread. Turns closed later are kept in memory only, each logged as not
  // written. Idempotent.
  void stop();
  // Turns closed but not yet in the store.
  std::size_t queued_turns();

 private:
  void close_turn(const std::string& turn_id, CompletedTurn turn, const UsageTotals& delta, bool keep_max_tokens);
  // One write of what is queued; the caller holds persist_mu_.
  Status<> write_queued_locked(std::chrono::milliseconds busy_wait);
  void writer_loop();
  static void log_lost_turns(std::string_view message, std::size_t turns, const UsageTotals& totals,
                             const std::string& error);

  std::shared_ptr<AppStore> store_;
  Clock clock_;
  std::mutex persist_mu_;  // orders store writes; taken before mu_
  std::mutex mu_;          // guards the members below
  std::vector<ActiveTurn> active_turns_;
  std::deque<CompletedTurn> recent_turns_;
  UsageTotals totals_;
  // Closed turns not yet written (oldest first) and the totals of every turn
  // closed since the last write, including those the bound pushed out.
  std::deque<CompletedTurn> queued_;
  UsageTotals queued_totals_;
  std::size_t writing_ = 0;  // turns of the batch being written
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread writer_;
};

}  // namespace norvix
