// Usage-turn persistence against a bare INSERT on the same WAL database.
//
// Prints turns per second through AppStore::persist_usage_turns, one turn a
// call (insert, trim to 120 rows and add to the totals, in one transaction),
// beside the rate of a bare prepared INSERT loop (one autocommit statement
// each) on the same file.
// The ratio is the figure to watch; absolute rates depend on the disk.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/app_store.h"

namespace {

using norvix::AppStore;
using Clock = std::chrono::steady_clock;

double per_second(int n, Clock::duration d) {
  return n / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  char tmpl[] = "/tmp/norvix-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir(tmpl);
  auto opened = norvix::open_app_store(dir);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  AppStore& store = **opened;

  norvix::CompletedTurn turn;
  turn.model_id = "bench-model";
  turn.reply_preview = std::string(160, 'r');
  turn.prompt_tokens_est = 100;
  turn.completion_tokens_est = 40;
  turn.total_tokens_est = 140;
  turn.max_tokens = 512;
  turn.success = true;
  const norvix::UsageTotals delta{1, 0, 100, 40};

  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    turn.id = "turn-" + std::to_string(i);
    turn.started_at_ms = static_cast<std::uint64_t>(i);
    turn.finished_at_ms = static_cast<std::uint64_t>(i) + 5;
    if (!store.persist_usage_turns({turn}, delta)) return 1;
  }
  const auto persist_time = Clock::now() - t0;

  const bool bare_ok = store.with_db([&](norvix::SqliteDb& db) {
    if (!db.exec("CREATE TABLE IF NOT EXISTS bench_rows (id TEXT PRIMARY KEY, body TEXT, n INTEGER)", "bench")) {
      return false;
    }
    auto stmt = norvix::Statement::prepare(db, "INSERT INTO bench_rows (id, body, n) VALUES (?1, ?2, ?3)", "bench");
    if (!stmt) return false;
    for (int i = 0; i < n; ++i) {
      stmt->reset();
      const std::string id = "row-" + std::to_string(i);
      if (!stmt->bind(1, std::string_view(id), "bench") || !stmt->bind(2, std::string_view(turn.reply_preview), "bench") ||
          !stmt->bind(3, std::int64_t{i}, "bench") || !stmt->run("bench")) {
        return false;
      }
    }
    return true;
  });
  if (!bare_ok) return 1;
  const auto t1 = Clock::now();
  const auto bare_time = t1 - t0 - persist_time;

  const double turns = per_second(n, persist_time);
  const double inserts = per_second(n, bare_time);
  std::printf("persist_usage_turns, one a call: %.0f turns/s\nbare prepared INSERT: %.0f rows/s\nratio: %.3f\n", turns, inserts,
              turns / inserts);
  opened->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
