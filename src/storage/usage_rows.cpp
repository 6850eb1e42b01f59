// The usage_analytics_turn and usage_analytics_totals tables.
#include "storage/app_store.h"
#include <array>


namespace norvix {
namespace {

// The number of turns load_usage_analytics reads back. kTrimTurns repeats the 120 in its SQL text,
// so the two must be changed together: raising only this one to 200 would still leave 120 rows to
// load.
constexpr int kKeptTurns = 120;

// Adds ?1..?4 to the four totals, each stopping at the largest signed 64-bit value.
constexpr std::string_view kAddTotals =
    "UPDATE usage_analytics_totals SET "
    "total_requests = CASE WHEN total_requests > 9223372036854775807 - ?1 THEN 9223372036854775807 "
    "ELSE total_requests + ?1 END, "
    "total_errors = CASE WHEN total_errors > 9223372036854775807 - ?2 THEN 9223372036854775807 "
    "ELSE total_errors + ?2 END, "
    "total_prompt_tokens_est = CASE WHEN total_prompt_tokens_est > 9223372036854775807 - ?3 "
    "THEN 9223372036854775807 ELSE total_prompt_tokens_est + ?3 END, "
    "total_completion_tokens_est = CASE WHEN total_completion_tokens_est > 9223372036854775807 - ?4 "
    "THEN 9223372036854775807 ELSE total_completion_tokens_est + ?4 END "
    "WHERE id = 1";

// A turn whose id is already stored replaces the old row, so writing the same turn twice does not
// take up two of the kept places.
constexpr std::string_view kInsertTurn =
    "INSERT OR REPLACE INTO usage_analytics_turn (id, model_id, started_at_ms, finished_at_ms, duration_ms, "
    "prompt_tokens_est, completion_tokens_est, total_tokens_est, max_tokens, success, error, reply_preview) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

// Keeps the turns that finished last, not those inserted last, in the same order
// load_usage_analytics uses. A turn that arrives late, with 120 newer ones stored, is deleted
// again in the transaction that inserted it.
constexpr std::string_view kTrimTurns =
    "DELETE FROM usage_analytics_turn WHERE rowid NOT IN (SELECT rowid FROM usage_analytics_turn "
    "ORDER BY finished_at_ms DESC, id DESC LIMIT 120)";

// Leaves the transaction to persist_usage_turns. Times go through the saturating conversion
// because they are unsigned 64-bit, while the 32-bit token counts always fit a signed 64-bit
// column.
Status<> insert_turn(SqliteDb& db, const CompletedTurn& t) {
  constexpr std::string_view kLabel = "insert usage_analytics_turn";
  auto s = Statement::prepare(db, kInsertTurn, kLabel);
  if (!s) return Err{std::move(s).error()};
  NORVIX_TRY(s->bind(1, std::string_view(t.id), kLabel));
  NORVIX_TRY(s->bind(2, std::string_view(t.model_id), kLabel));
  NORVIX_TRY(s->bind(3, saturating_to_sql(t.started_at_ms), kLabel));
  NORVIX_TRY(s->bind(4, saturating_to_sql(t.finished_at_ms), kLabel));
  NORVIX_TRY(s->bind(5, saturating_to_sql(t.duration_ms), kLabel));
  NORVIX_TRY(s->bind(6, std::int64_t{t.prompt_tokens_est}, kLabel));
  NORVIX_TRY(s->bind(7, std::int64_t{t.completion_tokens_est}, kLabel));
  NORVIX_TRY(s->bind(8, std::int64_t{t.total_tokens_est}, kLabel));
  NORVIX_TRY(s->bind(9, std::int64_t{t.max_tokens}, kLabel));
  NORVIX_TRY(s->bind(10, std::int64_t{t.success ? 1 : 0}, kLabel));
  NORVIX_TRY(s->bind(11, t.error, kLabel));
  NORVIX_TRY(s->bind(12, std::string_view(t.reply_preview), kLabel));
  return s->run(kLabel);
}

// Each bound value lies between 0 and INT64_MAX, so the subtraction in kAddTotals cannot overflow.
// With a total of INT64_MAX - 5 and a delta of 10, the total exceeds INT64_MAX - 10 and is set to
// the maximum. This is an UPDATE, so it counts on row 1 being present.
Status<> add_totals(SqliteDb& db, const UsageTotals& d) {
  constexpr std::string_view kLabel = "update usage_analytics_totals";
  auto s = Statement::prepare(db, kAddTotals, kLabel);
  if (!s) return Err{std::move(s).error()};
  NORVIX_TRY(s->bind(1, saturating_to_sql(d.total_requests), kLabel));
  NORVIX_TRY(s->bind(2, saturating_to_sql(d.total_errors), kLabel));
  NORVIX_TRY(s->bind(3, saturating_to_sql(d.total_prompt_tokens_est), kLabel));
  NORVIX_TRY(s->bind(4, saturating_to_sql(d.total_completion_tokens_est), kLabel));
  return s->run(kLabel);
}

// Clamps instead of wrapping: -1 gives 0 and 4294967296 gives 4294967295.
std::uint32_t to_u32(std::int64_t v) {
  if (v < 0) return 0;
  return v > static_cast<std::int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

Result<UsageTotals> read_totals(SqliteDb& db) {
  constexpr std::string_view kLabel = "load usage_analytics_totals";
  auto s = Statement::prepare(db,
                              "SELECT total_requests, total_errors, total_prompt_tokens_est, "
                              "total_completion_tokens_est FROM usage_analytics_totals WHERE id = 1",
                              kLabel);
  if (!s) return Err{std::move(s).error()};
  auto row = s->step(kLabel);
  if (!row) return Err{std::move(row).error()};
  UsageTotals t;
  // Without row 1 the totals stay at their zero initialisers and the read still succeeds.
  if (*row) {
    t.total_requests = sql_to_unsigned(s->column_int(0));
    t.total_errors = sql_to_unsigned(s->column_int(1));
    t.total_prompt_tokens_est = sql_to_unsigned(s->column_int(2));
    t.total_completion_tokens_est = sql_to_unsigned(s->column_int(3));
  }
  return t;
}

// Expects the column order of the SELECT in load_usage_analytics. Ids and numbers are read
// strictly, while a NULL error stays nullopt and a NULL preview becomes empty.
Result<CompletedTurn> read_turn(const Statement& s) {
  CompletedTurn t;
  auto id = s.require_text(0, "id");
  if (!id) return Err{std::move(id).error()};
  auto model = s.require_text(1, "model_id");
  if (!model) return Err{std::move(model).error()};
  static constexpr std::array<std::string_view, 8> kNumeric{
      "started_at_ms", "finished_at_ms", "duration_ms", "prompt_tokens_est", "completion_tokens_est",
      "total_tokens_est", "max_tokens", "success"};
  std::array<std::int64_t, 8> n{};
  // Entry i comes from column 2 + i, after the two ids, so success, at i = 7, is column 9. The
  // column name doubles as the error label.
  for (int i = 0; i < 8; ++i) {
    auto v = s.require_int(2 + i, kNumeric[i]);
    if (!v) return Err{std::move(v).error()};
    n[i] = *v;
  }
  t.id = std::move(*id);
  t.model_id = std::move(*model);
  t.started_at_ms = sql_to_unsigned(n[0]);
  t.finished_at_ms = sql_to_unsigned(n[1]);
  t.duration_ms = sql_to_unsigned(n[2]);
  t.prompt_tokens_est = to_u32(n[3]);
  t.completion_tokens_est = to_u32(n[4]);
  t.total_tokens_est = to_u32(n[5]);
  t.max_tokens = to_u32(n[6]);
  t.success = n[7] != 0;
  t.error = s.column_text(10);
  t.reply_preview = s.column_text(11).value_or("");
  return t;
}

}  // namespace

void UsageTotals::add(const UsageTotals& d) {
  // Comparing against UINT64_MAX - b tests for overflow without causing it: with a at UINT64_MAX -
  // 1 and b = 3, the sum would wrap to 1, so a is set to the maximum.
  auto sat = [](std::uint64_t& a, std::uint64_t b) { a = (a > UINT64_MAX - b) ? UINT64_MAX : a + b; };
  sat(total_requests, d.total_requests);
  sat(total_errors, d.total_errors);
  sat(total_prompt_tokens_est, d.total_prompt_tokens_est);
  sat(total_completion_tokens_est, d.total_completion_tokens_est);
}

// Stores a batch of turns and its totals as one unit. An early return destroys the uncommitted
// transaction, which rolls back, so a failed batch can be passed in again without counting twice.
// The delta is applied as given and not derived from the turns, so an empty list still updates the
// totals.
Status<> AppStore::persist_usage_turns(const std::vector<CompletedTurn>& turns, const UsageTotals& totals_delta,
                                       std::chrono::milliseconds busy_wait) {
  return with_db_waiting(busy_wait, [&](SqliteDb& db) -> Status<> {
    // Immediate mode takes SQLite's write lock at BEGIN, so contention with another connection
    // shows up here, before any row is written.
    auto tx = Transaction::begin(db, Transaction::Mode::Immediate, "usage_analytics tx");
    if (!tx) return Err{std::move(tx).error()};
    for (const CompletedTurn& turn : turns) NORVIX_TRY(insert_turn(db, turn));
    // Runs after the inserts so that the new turns compete for the kept places. The totals are a
    // separate table, so trimming doesn't lower them.
    NORVIX_TRY(db.exec(kTrimTurns, "trim usage_analytics_turn"));
    NORVIX_TRY(add_totals(db, totals_delta));
    return tx->commit("usage_analytics commit");
  });
}

// Reads totals and turns within a single with_db call. The turns come out newest first, and one
// unreadable turn fails the whole load.
Result<StoredUsageAnalytics> AppStore::load_usage_analytics() {
  return with_db([&](SqliteDb& db) -> Result<StoredUsageAnalytics> {
    StoredUsageAnalytics out;
    auto totals = read_totals(db);
    if (!totals) return Err{std::move(totals).error()};
    out.totals = *totals;

    auto s = Statement::prepare(db,
                                "SELECT id, model_id, started_at_ms, finished_at_ms, duration_ms, prompt_tokens_est, "
                                "completion_tokens_est, total_tokens_est, max_tokens, success, error, reply_preview "
                                "FROM usage_analytics_turn ORDER BY finished_at_ms DESC, id DESC LIMIT ?1",
                                "prepare load usage_analytics_turn");
    if (!s) return Err{std::move(s).error()};
    NORVIX_TRY(s->bind(1, std::int64_t{kKeptTurns}, "query usage_analytics_turn"));
    for (bool first = true;; first = false) {
      // The first step is where SQLite starts running the query, so its failure carries the query
      // label; later failures are reported as row errors.
      auto row = s->step(first ? "query usage_analytics_turn" : "usage_analytics_turn row");
      if (!row) return Err{std::move(row).error()};
      if (!*row) break;
      auto turn = read_turn(*s);
      if (!turn) return Err{std::move(turn).error()};
      out.turns.push_back(std::move(*turn));
    }
    return out;
  });
}

// Deletes the turns and zeroes the totals together. The totals row is reset rather than deleted
// because add_totals updates it and would not create it again.
Status<> AppStore::clear_usage_analytics() {
  return with_db([&](SqliteDb& db) -> Status<> {
    auto tx = Transaction::begin(db, Transaction::Mode::Deferred, "clear usage_analytics tx");
    if (!tx) return Err{std::move(tx).error()};
    NORVIX_TRY(db.exec("DELETE FROM usage_analytics_turn", "delete usage_analytics_turn"));
    NORVIX_TRY(db.exec("UPDATE usage_analytics_totals SET total_requests = 0, total_errors = 0, "
                        "total_prompt_tokens_est = 0, total_completion_tokens_est = 0 WHERE id = 1",
                        "reset usage_analytics_totals"));
    return tx->commit("clear usage_analytics commit");
  });
}

}  // namespace norvix
