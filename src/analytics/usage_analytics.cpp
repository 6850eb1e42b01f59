/*
 * Tracks chat turns from start to finish, keeps running totals and a bounded list of recent turns
 * in memory, and saves them through a background writer. A turn begins in the active list; closing
 * it moves it to the recent list and, with a store, to a queue that the writer thread empties in
 * batches. mu_ guards the lists, totals and queue, while persist_mu_ lets one store write or clear
 * run at a time. Where both are held, persist_mu_ is taken first. Without a store there is no
 * writer and nothing is queued.
 */
#include "analytics/usage_analytics.h"

#include <algorithm>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/env.h"
#include "base/json_optional.h"
#include "base/log.h"
#include "base/text.h"
#include "base/tokens.h"
#include "base/utf8.h"
#include "storage/app_store.h"

namespace norvix {
namespace {

constexpr std::string_view kLogTarget = "usage_analytics";
constexpr std::size_t kReplyPreviewChars = 160;
constexpr std::size_t kErrorPreviewChars = 240;

std::uint64_t wall_clock_ms() {
  const std::int64_t ms = now_ms();
  // A clock set before the epoch gives 0 here; a plain cast would turn the negative value into a
  // huge timestamp.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string new_turn_id() {
  // One generator per thread, as a boost generator must not be used by several threads at once
  // without a lock.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

// Whole number above 0 from the environment; a leading '+' is accepted, the
// text is not trimmed.
std::optional<std::uint64_t> positive_env(std::string_view name) {
  auto raw = read_env(name);
  if (!raw) return std::nullopt;
  std::string_view text(*raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  auto v = parse_u64(text);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

// The limit is compared before the arithmetic, so the test itself cannot wrap. Both helpers stop
// at UINT64_MAX, which keeps a huge setting from turning into a tiny limit.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

nlohmann::ordered_json totals_json(const UsageTotals& t) {
  nlohmann::ordered_json j;
  j["total_requests"] = t.total_requests;
  j["total_errors"] = t.total_errors;
  j["total_prompt_tokens_est"] = t.total_prompt_tokens_est;
  j["total_completion_tokens_est"] = t.total_completion_tokens_est;
  return j;
}

}  // namespace

// Lengths are code points, not bytes, so a multi-byte character is never cut in half. The ellipsis
// comes on top of the limit: a long reply previewed at 160 gives 161 code points.
std::string preview_text(std::string_view text, std::size_t max_chars) {
  if (count_code_points(text) <= max_chars) return std::string(text);
  return std::string(utf8_prefix(text, max_chars)) + "…";
}

// The direct setting wins; if it is unset, zero or not a number, the limit is the chat timeout
// plus 180 s. With neither set that is 900 + 180 = 1080 s, returned as 1,080,000 ms; a chat
// timeout of 60 gives 240,000 ms.
std::uint64_t stale_turn_limit_ms() {
  std::uint64_t secs = 0;
  if (auto direct = positive_env("VESMAR_USAGE_ACTIVE_STALE_SECS")) {
    secs = *direct;
  } else {
    secs = sat_add(positive_env("VESMAR_CHAT_TIMEOUT_SECS").value_or(900), 180);
  }
  return sat_mul(secs, 1000);
}

nlohmann::ordered_json usage_snapshot_to_json(const UsageAnalyticsSnapshot& s) {
  nlohmann::ordered_json active = nlohmann::ordered_json::array();
  for (const ActiveTurn& t : s.active_turns) {
    nlohmann::ordered_json j;
    j["id"] = t.id;
    j["model_id"] = t.model_id;
    j["started_at_ms"] = t.started_at_ms;
    j["prompt_tokens_est"] = t.prompt_tokens_est;
    j["messages_in_request"] = t.messages_in_request;
    j["max_tokens"] = t.max_tokens;
    j["user_message_preview"] = t.user_message_preview;
    active.push_back(std::move(j));
  }
  nlohmann::ordered_json recent = nlohmann::ordered_json::array();
  for (const CompletedTurn& t : s.recent_turns) {
    nlohmann::ordered_json j;
    j["id"] = t.id;
    j["model_id"] = t.model_id;
    j["started_at_ms"] = t.started_at_ms;
    j["finished_at_ms"] = t.finished_at_ms;
    j["duration_ms"] = t.duration_ms;
    j["prompt_tokens_est"] = t.prompt_tokens_est;
    j["completion_tokens_est"] = t.completion_tokens_est;
    j["total_tokens_est"] = t.total_tokens_est;
    j["max_tokens"] = t.max_tokens;
    j["success"] = t.success;
    // A turn without an error still carries the key, with null as its value.
    j["error"] = json_or_null(t.error);
    j["reply_preview"] = t.reply_preview;
    recent.push_back(std::move(j));
  }
  nlohmann::ordered_json out;
  out["active_turns"] = std::move(active);
  out["recent_turns"] = std::move(recent);
  out["totals"] = totals_json(s.totals);
  return out;
}

UsageAnalyticsState::UsageAnalyticsState(std::shared_ptr<AppStore> store, Clock clock)
    : store_(std::move(store)), clock_(clock ? std::move(clock) : Clock(wall_clock_ms)) {
  // Started in the constructor body, when the members the loop uses have been initialised.
  if (store_) writer_ = std::thread([this] { writer_loop(); });
}

UsageAnalyticsState::~UsageAnalyticsState() { stop(); }

void UsageAnalyticsState::stop() {
  {
    std::lock_guard lock(mu_);
    // Only the first call goes on to join the writer and write the rest, so the destructor may
    // follow an explicit stop().
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (!store_) return;
  // The writer has been joined, but flush() or a clear on another thread may still be using the
  // store.
  std::lock_guard write_order(persist_mu_);
  if (auto written = write_queued_locked(kStoreBusyWait); !written) {
    std::size_t turns = 0;
    UsageTotals lost;
    {
      std::lock_guard lock(mu_);
      // The failed write has put its batch back, so the queue now holds exactly what is lost. The
      // request count can exceed the row count, because rows are trimmed to the limit and totals
      // are not.
      turns = queued_.size();
      lost = queued_totals_;
    }
    log_lost_turns("usage turns not written at stop", turns, lost, written.error().message());
  }
}

// `turns`: the turn rows lost (at most kRecentTurnLimit); `totals`: the
// totals of every turn whose count is lost.
void UsageAnalyticsState::log_lost_turns(std::string_view message, std::size_t turns, const UsageTotals& totals,
                                         const std::string& error) {
  log::warn(kLogTarget, message,
            {{"turns", turns},
             {"requests", totals.total_requests},
             {"errors", totals.total_errors},
             {"prompt_tokens_est", totals.total_prompt_tokens_est},
             {"completion_tokens_est", totals.total_completion_tokens_est},
             {"error", error}});
}

std::size_t UsageAnalyticsState::queued_turns() {
  std::lock_guard lock(mu_);
  // A batch being written and the turns closed meanwhile: the newest
  // kRecentTurnLimit of them are the ones kept if the write fails.
  return std::min(queued_.size() + writing_, kRecentTurnLimit);
}

// Writes on the caller's thread, after any write in progress has released persist_mu_. Without a
// store it succeeds with nothing to do.
Status<> UsageAnalyticsState::flush() {
  if (!store_) return {};
  std::lock_guard write_order(persist_mu_);
  return write_queued_locked(kStoreBusyWait);
}

// The caller must hold persist_mu_. The batch is taken out under mu_ and written with mu_ free, so
// turns can begin and close during a slow write; a failed batch is put back.
Status<> UsageAnalyticsState::write_queued_locked(std::chrono::milliseconds busy_wait) {
  std::vector<CompletedTurn> turns;
  UsageTotals totals;
  {
    std::lock_guard lock(mu_);
    if (queued_.empty() && queued_totals_ == UsageTotals{}) return {};
    turns.assign(queued_.begin(), queued_.end());
    totals = queued_totals_;
    queued_.clear();
    queued_totals_ = UsageTotals{};
    // Keeps the batch visible to queued_turns() after it has left the queue: 3 turns being written
    // and 2 closed meanwhile count as 5.
    writing_ = turns.size();
  }
  auto written = store_->persist_usage_turns(turns, totals, busy_wait);
  std::lock_guard lock(mu_);
  writing_ = 0;
  if (written) return written;
  // Back in front of what was closed meanwhile, within the bound; the totals
  // are kept whole.
  queued_.insert(queued_.begin(), turns.begin(), turns.end());
  while (queued_.size() > kRecentTurnLimit) queued_.pop_front();
  // Added, not assigned, since turns closed during the write have already put their own counts
  // here.
  queued_totals_.add(totals);
  return written;
}

// Writes whenever turns are queued; after a failed write (a held database)
// waits a growing pause, up to kRetryPauseMax, before the next try.
void UsageAnalyticsState::writer_loop() {
  // Successive failures pause 50, 100, 200, 400, 800 and then 1000 ms; one success goes back to
  // 50.
  constexpr std::chrono::milliseconds kRetryPauseMin{50};
  constexpr std::chrono::milliseconds kRetryPauseMax{1000};
  auto pause = kRetryPauseMin;
  bool failing = false;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The condition is tested before sleeping, so a turn queued during the last write is picked
      // up even though its notification found nobody waiting.
      wake_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
      if (stopping_) return;  // stop writes what is left
    }
    Status<> written;
    {
      std::lock_guard write_order(persist_mu_);
      written = write_queued_locked(kUsageWriteBusyWait);
    }
    if (written) {
      if (failing) log::info(kLogTarget, "usage turns written again");
      failing = false;
      pause = kRetryPauseMin;
      continue;
    }
    // Warns once per run of failures, not at each retry; the info line above marks its end.
    if (!failing) {
      log::warn(kLogTarget, "append_usage_analytics_turn failed; the turns stay queued",
                {{"error", written.error().message()}});
    }
    failing = true;
    std::unique_lock lock(mu_);
    // Only stop() cuts the pause short. A newly closed turn also notifies, but the condition
    // ignores it, so new traffic does not speed up retries against a busy store.
    wake_.wait_for(lock, pause, [&] { return stopping_; });
    pause = std::min(pause * 2, kRetryPauseMax);
  }
}

std::shared_ptr<UsageAnalyticsState> UsageAnalyticsState::load(std::shared_ptr<AppStore> store, Clock clock) {
  auto state = std::make_shared<UsageAnalyticsState>(store, std::move(clock));
  if (store) {
    auto loaded = store->load_usage_analytics();
    if (loaded) {
      // Set without mu_: the object has not been handed out yet, and the writer thread does not
      // touch these two fields.
      state->totals_ = loaded->totals;
      state->recent_turns_.assign(loaded->turns.begin(), loaded->turns.end());
    } else {
      log::warn(kLogTarget, "load_usage_analytics failed; starting empty", {{"error", loaded.error().message()}});
    }
    // On failure the state starts empty; the store keeps its totals because
    // later writes only add to them.
  }
  return state;
}

std::string UsageAnalyticsState::begin_usage_turn(const std::string& model_id,
                                                  const std::string& user_message_preview,
                                                  std::uint64_t messages_in_request, std::uint32_t prompt_tokens_est,
                                                  std::uint32_t max_tokens) {
  ActiveTurn turn{new_turn_id(), model_id, user_message_preview, clock_(), messages_in_request,
                  prompt_tokens_est, max_tokens};
  // Copied before the turn is moved into the list; the caller needs the id to close the turn
  // later.
  std::string id = turn.id;
  std::lock_guard lock(mu_);
  active_turns_.push_back(std::move(turn));
  return id;
}

// Shared end of successful and failed turns: fills in what only the active entry knows, then
// updates memory and the write queue under one lock.
void UsageAnalyticsState::close_turn(const std::string& turn_id, CompletedTurn turn, const UsageTotals& delta,
                                     bool keep_max_tokens) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(active_turns_.begin(), active_turns_.end(),
                         [&](const ActiveTurn& t) { return t.id == turn_id; });
  // An unknown or already closed id changes nothing, so a turn is counted once. A reply that
  // arrives after its turn was expired as stale is dropped here.
  if (it == active_turns_.end()) return;
  turn.id = it->id;
  turn.model_id = it->model_id;
  turn.started_at_ms = it->started_at_ms;
  // If the clock was set back during the turn, the duration is 0 instead of a wrapped unsigned
  // number.
  turn.duration_ms = turn.finished_at_ms > it->started_at_ms ? turn.finished_at_ms - it->started_at_ms : 0;
  // A failure is reported without a token limit, so the one given at the start is kept.
  if (keep_max_tokens) turn.max_tokens = it->max_tokens;
  // Erasing invalidates the iterator, so the fields above have to be copied first.
  active_turns_.erase(it);

  totals_.add(delta);
  // Copied, because the same turn is moved into the write queue further down.
  recent_turns_.push_front(turn);
  while (recent_turns_.size() > kRecentTurnLimit) recent_turns_.pop_back();
  if (!store_) return;
  // No writer is left to empty the queue, so the turn is only logged as unwritten; the lists in
  // memory already include it.
  if (stopping_) {
    lock.unlock();
    log_lost_turns("usage turn closed after stop, not written", 1, delta, "the usage writer has stopped");
    return;
  }
  // The store keeps only the newest kRecentTurnLimit turns, so an older
  // queued turn pushed out here would be trimmed by the write anyway; its
  // totals stay queued.
  queued_.push_back(std::move(turn));
  while (queued_.size() > kRecentTurnLimit) queued_.pop_front();
  queued_totals_.add(delta);
  // Released before notifying, so the woken writer does not run straight into a held mutex.
  lock.unlock();
  wake_.notify_one();
}

void UsageAnalyticsState::record_turn_success(const std::string& turn_id, std::string_view reply,
                                              std::uint32_t prompt_tokens_est, std::uint32_t max_tokens) {
  CompletedTurn turn;
  turn.finished_at_ms = clock_();
  turn.completion_tokens_est = estimate_tokens(reply);
  turn.total_tokens_est = saturating_add_u32(prompt_tokens_est, turn.completion_tokens_est);
  turn.reply_preview = preview_text(reply, kReplyPreviewChars);
  turn.prompt_tokens_est = prompt_tokens_est;
  turn.max_tokens = max_tokens;
  turn.success = true;
  // Counts one request and no error. A prompt of 30 estimated tokens with a reply of 20 adds 30
  // and 20 here, and the turn's own total is 50.
  const UsageTotals delta{1, 0, prompt_tokens_est, turn.completion_tokens_est};
  close_turn(turn_id, std::move(turn), delta, false);
}

void UsageAnalyticsState::record_turn_failure(const std::string& turn_id, std::string_view error,
                                              std::uint32_t prompt_tokens_est) {
  CompletedTurn turn;
  turn.finished_at_ms = clock_();
  turn.prompt_tokens_est = prompt_tokens_est;
  turn.completion_tokens_est = 0;
  turn.total_tokens_est = prompt_tokens_est;
  turn.success = false;
  turn.error = preview_text(error, kErrorPreviewChars);
  // A failed turn counts as a request and as an error, and its prompt tokens still enter the
  // totals.
  const UsageTotals delta{1, 1, prompt_tokens_est, 0};
  close_turn(turn_id, std::move(turn), delta, true);
}

// Reading also cleans up: active turns older than the stale limit are closed as failures first, so
// the snapshot shows them as recent turns.
UsageAnalyticsSnapshot UsageAnalyticsState::get_usage_analytics() {
  const std::uint64_t limit = stale_turn_limit_ms();
  const std::uint64_t now = clock_();
  // Holds copies, since closing a turn erases entries from active_turns_ and would leave
  // references dangling.
  struct Stale {
    std::string id;
    std::uint32_t prompt_tokens_est;
  };
  std::vector<Stale> stale;
  {
    std::lock_guard lock(mu_);
    for (const ActiveTurn& t : active_turns_) {
      // A start time ahead of the clock gives age 0; the unsigned difference would wrap and expire
      // the turn at once.
      const std::uint64_t age = now > t.started_at_ms ? now - t.started_at_ms : 0;
      if (age > limit) {
        log::warn(kLogTarget, "expiring stale active turn",
                  {{"turn_id", t.id}, {"age_ms", age}, {"max_age_ms", limit}});
        stale.push_back({t.id, t.prompt_tokens_est});
      }
    }
  }
  // Done after the lock is released, because close_turn takes mu_ itself. A turn that finished in
  // between is no longer found there and keeps its real result.
  for (const Stale& s : stale) record_turn_failure(s.id, kStaleTurnError, s.prompt_tokens_est);

  // One lock covers the three copies, so the totals match the lists they are returned with.
  std::lock_guard lock(mu_);
  return UsageAnalyticsSnapshot{active_turns_, {recent_turns_.begin(), recent_turns_.end()}, totals_};
}

Result<std::string> UsageAnalyticsState::clear_usage_analytics_history() {
  // Waits at most for the writer's current try (kUsageWriteBusyWait).
  std::unique_lock write_order(persist_mu_);
  // persist_mu_ stays held until the store is cleared too, so no earlier batch can be written or
  // queued again after the clear. Active turns are kept, and a turn that closes during the store
  // call waits in the queue for the next write.
  std::unique_lock lock(mu_);
  recent_turns_.clear();
  totals_ = UsageTotals{};
  queued_.clear();
  queued_totals_ = UsageTotals{};
  lock.unlock();
  if (store_) {
    auto cleared = store_->clear_usage_analytics();
    if (!cleared) {
      log::warn(kLogTarget, "clear_usage_analytics failed", {{"error", cleared.error().message()}});
      // The history in memory is already empty at this point; the error tells the caller that the
      // store's part failed.
      return Err{AppError::internal(cleared.error().message())};
    }
  }
  return std::string(kUsageHistoryCleared);
}

}  // namespace norvix
