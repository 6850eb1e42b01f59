// Usage analytics: turn recording, the bounded history, the stale sweep, totals
// kept as deltas in the store, and clearing.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "analytics/usage_analytics.h"
#include "base/log_setup.h"
#include "storage/app_store.h"
#include "support/eventually.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using test::ScopedEnv;
using test::TempDir;

// A clock moved by hand, in milliseconds. The time sits behind a shared pointer, so copies of a
// FakeClock and the functions it hands out all read the same value, and it is atomic so that
// another thread may read it while the test advances it.
struct FakeClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  UsageAnalyticsState::Clock fn() const {
    // Captures the pointer by value rather than `this`, so the function stays usable even after
    // the FakeClock itself is gone.
    return [n = now] { return n->load(); };
  }
  void advance(std::uint64_t ms) { *now += ms; }
};

std::shared_ptr<AppStore> open_store(const TempDir& dir) {
  auto s = open_app_store(dir.path());
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so compiles
  // only in a function returning void.
  EXPECT_TRUE(s.ok());
  return *s;
}

TEST(UsagePreview, CountsCharactersNotBytes) {
  const std::string cjk160 = [] {
    std::string s;
    for (int i = 0; i < 160; ++i) s += "字";
    return s;
  }();
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  };
  // The rows sit on both sides of the limit: 160 characters come back unchanged, 161 are cut to
  // 160 plus the ellipsis. "字" takes three bytes in UTF-8, so cjk160 is 480 bytes long and a limit
  // counted in bytes would cut it.
  const Case cases[] = {
      {std::string(160, 'a'), 160, std::string(160, 'a')},
      {std::string(161, 'a'), 160, std::string(160, 'a') + "…"},
      {cjk160, 160, cjk160},
      {cjk160 + "x", 160, cjk160 + "…"},
      {"", 160, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(preview_text(c.text, c.n), c.expected);
}

TEST(UsageAnalytics, SuccessAndFailureRecordTurnsAndTotals) {
  TempDir dir;
  auto store = open_store(dir);
  FakeClock clock;
  auto state = UsageAnalyticsState::load(store, clock.fn());
  const std::string ok_id = state->begin_usage_turn("m1", "hi", 2, 10, 64);
  // Both turns are open at once and are closed with other prompt counts than they were opened with
  // (10 becomes 11, 7 becomes 8), so the totals below show which count is used.
  const std::string bad_id = state->begin_usage_turn("m2", "yo", 1, 7, 32);
  clock.advance(250);
  state->record_turn_success(ok_id, std::string(161, 'r'), 11, 100);
  clock.advance(1);
  state->record_turn_failure(bad_id, std::string(241, 'e'), 8);
  // Closing an id that is not open changes nothing.
  state->record_turn_success(ok_id, "again", 1, 1);
  state->record_turn_failure("unknown", "x", 1);

  auto snap = state->get_usage_analytics();
  EXPECT_TRUE(snap.active_turns.empty());
  ASSERT_EQ(snap.recent_turns.size(), 2u);
  // The newest turn comes first, so the failure, closed 1 ms after the success, is at index 0.
  const CompletedTurn& fail = snap.recent_turns[0];
  EXPECT_FALSE(fail.success);
  EXPECT_EQ(fail.error, std::string(240, 'e') + "…");
  EXPECT_EQ(fail.completion_tokens_est, 0u);
  EXPECT_EQ(fail.total_tokens_est, 8u);
  // A failure passes no max_tokens, so the 32 given at the start stays; the success below replaces
  // its 64 with 100.
  EXPECT_EQ(fail.max_tokens, 32u);
  EXPECT_EQ(fail.reply_preview, "");
  const CompletedTurn& ok = snap.recent_turns[1];
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.reply_preview, std::string(160, 'r') + "…");
  // The estimate comes from the full reply, not the preview: 161 characters at four to a token,
  // rounded up, are 41. With the 11 prompt tokens that makes the 52 below.
  EXPECT_EQ(ok.completion_tokens_est, 41u);
  EXPECT_EQ(ok.total_tokens_est, 52u);
  EXPECT_EQ(ok.max_tokens, 100u);
  EXPECT_EQ(ok.duration_ms, 250u);
  // The fields are requests, errors, prompt tokens and completion tokens. The prompt sum is 11 +
  // 8, the counts given at closing; the two calls on ids that were not open add nothing.
  EXPECT_EQ(snap.totals, (UsageTotals{2, 1, 19, 41}));

  // The store holds the same, newest first.
  ASSERT_TRUE(state->flush().ok());
  auto stored = store->load_usage_analytics();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->totals, snap.totals);
  ASSERT_EQ(stored->turns.size(), 2u);
  EXPECT_EQ(stored->turns[1], ok);

  const auto json = usage_snapshot_to_json(snap);
  EXPECT_TRUE(json["recent_turns"][1]["error"].is_null());
  EXPECT_EQ(json["totals"].dump(),
            R"({"total_requests":2,"total_errors":1,"total_prompt_tokens_est":19,"total_completion_tokens_est":41})");
}

TEST(UsageAnalytics, TurnBeyond120EvictsTheOldestInMemoryAndStore) {
  TempDir dir;
  auto store = open_store(dir);
  FakeClock clock;
  auto state = UsageAnalyticsState::load(store, clock.fn());
  std::string first_id;
  // One turn more than the history holds, so exactly the first has to go.
  for (int i = 0; i < 121; ++i) {
    const std::string id = state->begin_usage_turn("m", "p", 1, 1, 1);
    if (i == 0) first_id = id;
    clock.advance(1);
    state->record_turn_success(id, "reply", 1, 1);
  }
  auto snap = state->get_usage_analytics();
  ASSERT_EQ(snap.recent_turns.size(), 120u);
  EXPECT_NE(snap.recent_turns.back().id, first_id);
  // Totals count each closed turn, also the one whose row was evicted, so they cannot be
  // recomputed from the stored rows.
  EXPECT_EQ(snap.totals.total_requests, 121u);
  ASSERT_TRUE(state->flush().ok());
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM usage_analytics_turn"), 120);
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM usage_analytics_turn WHERE id = '" + first_id + "'"), 0);

  // A second state loaded from the same store must rebuild the same history in the same order.
  auto reloaded = UsageAnalyticsState::load(store, clock.fn())->get_usage_analytics();
  EXPECT_EQ(reloaded.recent_turns, snap.recent_turns);
}

TEST(UsageAnalytics, StaleSweepBoundary) {
  struct Case {
    std::optional<std::string> stale_secs;
    std::optional<std::string> chat_timeout;
    std::uint64_t limit_ms;
  };
  // A stale setting of "0" or "abc" counts as not set, and the limit then follows the chat
  // timeout: 240 s with "60", 1,080 s with none. A valid setting wins over the timeout. A leading
  // plus is accepted, a leading space is not, so " 30" ends at the same limit as "abc".
  const Case cases[] = {
      {std::nullopt, "60", 240'000},
      {"0", "60", 240'000},
      {"abc", std::nullopt, 1'080'000},
      {"30", "60", 30'000},
      {"+30", std::nullopt, 30'000},
      {" 30", std::nullopt, 1'080'000},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("VESMAR_USAGE_ACTIVE_STALE_SECS", c.stale_secs).set("VESMAR_CHAT_TIMEOUT_SECS", c.chat_timeout);
    ASSERT_EQ(stale_turn_limit_ms(), c.limit_ms) << c.stale_secs.value_or("-");

    FakeClock clock;
    // With a null store the state works in memory alone, which is enough for the sweep.
    UsageAnalyticsState state(nullptr, clock.fn());
    const std::string old_id = state.begin_usage_turn("m", "p", 1, 9, 1);
    clock.advance(1);
    const std::string young_id = state.begin_usage_turn("m", "p", 1, 9, 1);
    clock.advance(c.limit_ms);  // old turn is limit + 1 ms old, young exactly at the limit
    // The snapshot must already show the sweep's result. With a 30,000 ms limit the turns opened
    // at 1,000,000 and 1,000,001 and the clock now reads 1,030,001: ages 30,001 and 30,000. A turn
    // goes stale only when its age is above the limit, not equal to it.
    auto snap = state.get_usage_analytics();
    ASSERT_EQ(snap.active_turns.size(), 1u);
    EXPECT_EQ(snap.active_turns[0].id, young_id);
    ASSERT_EQ(snap.recent_turns.size(), 1u);
    EXPECT_EQ(snap.recent_turns[0].id, old_id);
    EXPECT_EQ(snap.recent_turns[0].error, std::string(kStaleTurnError));
    // A stale turn counts as a failed request and is charged the 9 prompt tokens estimated when it
    // was opened.
    EXPECT_EQ(snap.totals, (UsageTotals{1, 1, 9, 0}));
  }
}

TEST(UsageAnalytics, StoredTotalsSaturateAndAreNeverOverwritten) {
  TempDir dir;
  auto store = open_store(dir);
  // One below the largest signed 64-bit value, the most an SQLite integer can hold, so the three
  // requests added later would overflow it. The errors start at 5 to show plain adding beside it:
  // 5 + 3 = 8.
  exec_sql(*store, "UPDATE usage_analytics_totals SET total_requests = 9223372036854775806, total_errors = 5");
  // A state that failed to load starts from zero; its writes still add.
  UsageAnalyticsState state(store);
  for (int i = 0; i < 3; ++i) {
    state.record_turn_failure(state.begin_usage_turn("m", "p", 1, 4, 1), "err", 4);
  }
  // Memory knows only this state's own three turns of four tokens; the large stored numbers are
  // not visible here.
  EXPECT_EQ(state.get_usage_analytics().totals, (UsageTotals{3, 3, 12, 0}));
  ASSERT_TRUE(state.flush().ok());
  EXPECT_EQ(query_int(*store, "SELECT total_requests FROM usage_analytics_totals"), INT64_MAX);
  EXPECT_EQ(query_int(*store, "SELECT total_errors FROM usage_analytics_totals"), 8);

  // The in-memory sum saturates at the unsigned maximum instead: UINT64_MAX - 1 plus 5 stops at
  // UINT64_MAX, while an ordinary field still goes from 0 to 1.
  UsageTotals t{UINT64_MAX - 1, 0, UINT64_MAX, 0};
  t.add({5, 1, 1, 0});
  EXPECT_EQ(t, (UsageTotals{UINT64_MAX, 1, UINT64_MAX, 0}));
}

TEST(UsageAnalytics, TwoProcessesTotalsAddUp) {
  TempDir dir;
  auto store_a = open_store(dir);
  auto store_b = open_store(dir);
  // Both states load before either writes, so neither knows of the other's turns. If a flush
  // stored its own sums instead of adding them, the second would wipe out the first.
  auto a = UsageAnalyticsState::load(store_a);
  auto b = UsageAnalyticsState::load(store_b);
  a->record_turn_success(a->begin_usage_turn("m", "p", 1, 3, 1), "abcd", 3, 1);
  b->record_turn_success(b->begin_usage_turn("m", "p", 1, 5, 1), "abcdefgh", 5, 1);
  b->record_turn_failure(b->begin_usage_turn("m", "p", 1, 2, 1), "x", 2);
  ASSERT_TRUE(a->flush().ok());
  ASSERT_TRUE(b->flush().ok());
  auto stored = store_a->load_usage_analytics();
  ASSERT_TRUE(stored.ok());
  // Prompt tokens are 3 + 5 + 2 = 10. Completion tokens are 1 for "abcd", 2 for "abcdefgh" and
  // none for the failure.
  EXPECT_EQ(stored->totals, (UsageTotals{3, 1, 10, 3}));
  EXPECT_EQ(stored->turns.size(), 3u);
}

TEST(UsageAnalytics, ClearKeepsOpenTurnsAndReportsStoreFailure) {
  TempDir dir;
  auto store = open_store(dir);
  auto state = UsageAnalyticsState::load(store);
  state->record_turn_success(state->begin_usage_turn("m", "p", 1, 1, 1), "r", 1, 1);
  const std::string open_id = state->begin_usage_turn("m", "p", 1, 6, 1);
  // The closed turn must be in the store first, or the empty table checked after the clear would
  // prove nothing.
  ASSERT_TRUE(state->flush().ok());

  auto cleared = state->clear_usage_analytics_history();
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(*cleared, "使用分析历史已清空");
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM usage_analytics_turn"), 0);
  EXPECT_EQ(query_int(*store, "SELECT total_requests FROM usage_analytics_totals"), 0);
  state->record_turn_success(open_id, "r", 6, 1);
  // The turn that was open during the clear is the only one counted: the earlier one left the
  // totals with the history.
  EXPECT_EQ(state->get_usage_analytics().totals, (UsageTotals{1, 0, 6, 1}));
  ASSERT_TRUE(state->flush().ok());

  // Makes each row delete fail with a known text. A row trigger fires only when there is a row to
  // delete, which is why the turn was flushed just before.
  exec_sql(*store, "CREATE TRIGGER keep BEFORE DELETE ON usage_analytics_turn "
                   "BEGIN SELECT RAISE(ABORT, 'locked'); END");
  auto failed = state->clear_usage_analytics_history();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Internal);
  EXPECT_EQ(failed.error().message(), "delete usage_analytics_turn: locked");
  // Nothing half-written: the totals row was rolled back with the delete.
  EXPECT_EQ(query_int(*store, "SELECT total_requests FROM usage_analytics_totals"), 1);
  // The history in memory is emptied even when the store refuses the delete.
  EXPECT_TRUE(state->get_usage_analytics().recent_turns.empty());
}

// Closes `n` turns of two prompt tokens, one millisecond apart, as failures
// or as successes.
void close_turns(UsageAnalyticsState& state, FakeClock& clock, std::size_t n, bool fail) {
  // Each turn opens and closes 1 ms apart. The five characters of "reply" count as two completion
  // tokens, so a success adds 2 to that total and a failure adds 0; the tests below build on these
  // numbers.
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = state.begin_usage_turn("m", "p", 1, 2, 1);
    clock.advance(1);
    if (fail) {
      state.record_turn_failure(id, "err", 2);
    } else {
      state.record_turn_success(id, "reply", 2, 1);
    }
  }
}

// Runs a state against a real store whose database a test can hold, with the log going to a file.
// The log is how the tests see what the writer did in the background, so its message texts and
// field names are part of what is checked.
class UsageAnalyticsHeldStore : public ::testing::Test {
 protected:
  // The members below are initialised before SetUp runs, so the store and state already exist when
  // logging is installed, and lines logged while they load are not in the file.
  void SetUp() override {
    log::LogOutput out;
    out.filter = *log::LogFilter::parse("info");
    out.console = nullptr;
    out.file = log_path;
    auto installed = log::install_logging(std::move(out));
    ASSERT_TRUE(installed);
    log_guard = std::move(*installed);
  }
  std::string log_text() const { return std::filesystem::exists(log_path) ? test::read_file(log_path) : ""; }
  // The writer tried, met the held database and queued the batch again.
  bool writer_failed() {
    // Polls the log file for the message; 30 seconds is only the upper bound for a slow machine.
    return test::eventually([&] { return log_text().find("append_usage_analytics_turn failed") != std::string::npos; },
                            std::chrono::seconds(30));
  }
  // The fields of the log lines with this message, once the log is closed.
  std::vector<nlohmann::json> logged(std::string_view message) {
    // Replacing the guard closes the log, so queued lines are in the file before it is read. Call
    // this last in a test, after any writer_failed(): later lines are no longer captured. A second
    // call is fine and reads the same file.
    log_guard = log::LogGuard();
    std::vector<nlohmann::json> out;
    std::istringstream lines(log_text());
    for (std::string line; std::getline(lines, line);) {
      auto fields = nlohmann::json::parse(line)["fields"];
      if (fields["message"] == message) out.push_back(fields);
    }
    return out;
  }

  // The order of these members matters: each uses ones above it, and destruction runs in reverse,
  // so the state goes before its store and log, and the directory goes last.
  TempDir dir;
  std::filesystem::path log_path = dir / "test.log";
  log::LogGuard log_guard;
  std::shared_ptr<AppStore> store = open_store(dir);
  FakeClock clock;
  std::shared_ptr<UsageAnalyticsState> state = UsageAnalyticsState::load(store, clock.fn());
};

// Closing a turn never waits for the store: the writer's try meets the held
// database and queues its batch again, turns and totals, and a stop that
// comes as the database is released writes every one of them.
TEST_F(UsageAnalyticsHeldStore, TurnsOfAFailedWriteAreWrittenOnceTheDatabaseIsFree) {
  HeldDatabase held(dir.path());
  close_turns(*state, clock, 3, false);
  // Waiting for the logged failure makes sure the batch has been tried and put back, not merely
  // still waiting for its first try.
  ASSERT_TRUE(writer_failed());
  EXPECT_EQ(state->queued_turns(), 3u);
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM usage_analytics_turn"), 0);
  // Releases the database from another thread because stop() below blocks this one; the pause lets
  // stop() begin while the database is still held.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.release();
  });
  state->stop();
  release.join();
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM usage_analytics_turn"), 3);
  EXPECT_EQ(query_int(*store, "SELECT total_requests FROM usage_analytics_totals"), 3);
  EXPECT_EQ(query_int(*store, "SELECT total_completion_tokens_est FROM usage_analytics_totals"), 6);
  EXPECT_EQ(state->queued_turns(), 0u);
  EXPECT_TRUE(logged("usage turns not written at stop").empty());
}

// At its bound the queue keeps the newest turns, as many as the store keeps,
// and the totals of every turn, also of those in batches the held database
// refused; once it is free the store holds them as a store that had been
// free all along would.
TEST_F(UsageAnalyticsHeldStore, AFullQueueKeepsTheNewestTurnsAndEveryTotal) {
  {
    HeldDatabase held(dir.path());
    // Ten turns over the bound, all failures, so the expected totals hold requests and errors
    // alike and no completion tokens.
    close_turns(*state, clock, kRecentTurnLimit + 10, true);
    ASSERT_TRUE(writer_failed());
    EXPECT_EQ(state->queued_turns(), kRecentTurnLimit);
  }
  // The scope above has ended, so the database is free and the flush can succeed.
  ASSERT_TRUE(state->flush().ok());
  EXPECT_EQ(state->queued_turns(), 0u);
  auto stored = store->load_usage_analytics();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->totals, (UsageTotals{kRecentTurnLimit + 10, kRecentTurnLimit + 10, 2 * (kRecentTurnLimit + 10), 0}));
  EXPECT_EQ(stored->turns, state->get_usage_analytics().recent_turns);
}

// A stop while the database stays held past the store's busy wait loses the
// queued turns, and so does a turn closed after the stop: the log says how
// many turns, requests and tokens each time.
TEST_F(UsageAnalyticsHeldStore, TurnsLostAtStopAreLoggedWithTheirTotals) {
  HeldDatabase held(dir.path());
  close_turns(*state, clock, 2, false);
  close_turns(*state, clock, 1, true);
  // Opened before the stop so that closing it afterwards finds an open turn; an unknown id would
  // be ignored and nothing logged.
  const std::string late = state->begin_usage_turn("m", "p", 1, 9, 1);
  state->stop();
  state->record_turn_success(late, "late reply", 9, 1);
  held.release();
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM usage_analytics_turn"), 0);
  auto at_stop = logged("usage turns not written at stop");
  ASSERT_EQ(at_stop.size(), 1u);
  EXPECT_EQ(at_stop[0]["turns"], 3);
  // Three turns of two prompt tokens make 6; the two successes make 4 completion tokens and the
  // failure is the one error. The late turn is not in this line but has its own below.
  EXPECT_EQ(at_stop[0]["requests"], 3);
  EXPECT_EQ(at_stop[0]["errors"], 1);
  EXPECT_EQ(at_stop[0]["prompt_tokens_est"], 6);
  EXPECT_EQ(at_stop[0]["completion_tokens_est"], 4);
  EXPECT_NE(at_stop[0]["error"].get<std::string>().find("database is locked"), std::string::npos) << at_stop[0];
  auto after = logged("usage turn closed after stop, not written");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["requests"], 1);
  EXPECT_EQ(after[0]["prompt_tokens_est"], 9);
}

}  // namespace
}  // namespace norvix
