/*
 * Reads and writes one text column of the row with id 1, each time through a prepared statement
 * run inside the store's with_db. Loading turns every failure into "no preference", while saving
 * checks the text first and reports why a write failed.
 */
#include "server/backend_preference.h"

#include "base/text.h"
#include "storage/app_store.h"

namespace norvix {

std::optional<std::string> load_inference_backend_preference(AppStore& store) {
  return store.with_db([](SqliteDb& db) -> std::optional<std::string> {
    constexpr std::string_view kLabel = "select inference_backend";
    auto stmt = Statement::prepare(db, "SELECT inference_backend FROM openai_local_server WHERE id = 1", kLabel);
    if (!stmt) return std::nullopt;
    auto row = stmt->step(kLabel);
    // Two cases in one test: the step failed, or it ran and found no row.
    if (!row || !*row) return std::nullopt;
    auto value = stmt->column_text(0);
    if (!value) return std::nullopt;
    auto trimmed = trim(*value);
    if (trimmed.empty()) return std::nullopt;
    // Returned in its stored case and not compared with the two names the writer accepts.
    return std::string(trimmed);
  });
}

Status<AppError> save_inference_backend_preference(AppStore& store, std::string_view value) {
  // " Official " is stored as "official", while a refusal quotes the text as it was given.
  const std::string normalized = ascii_lower(trim(value));
  if (normalized != "legacy" && normalized != "official") {
    return Err{AppError::validation("inference_backend must be 'legacy' or 'official', got '" + std::string(value) + "'")};
  }
  return store.with_db([&](SqliteDb& db) -> Status<AppError> {
    // One statement: a row another process inserted meanwhile is updated, and
    // a held database costs one busy wait, not one per statement.
    constexpr std::string_view kLabel = "upsert inference_backend";
    // On conflict only the backend column changes, so an existing row keeps its host and port.
    auto stmt = Statement::prepare(db,
                                   "INSERT INTO openai_local_server (id, bind_host, port, inference_backend) "
                                   "VALUES (1, '127.0.0.1', 1234, ?1) "
                                   "ON CONFLICT(id) DO UPDATE SET inference_backend = excluded.inference_backend",
                                   kLabel);
    // Each stage runs only if the one before succeeded, so `ran` ends up holding the first error.
    Status<> ran = stmt ? stmt->bind(1, std::string_view(normalized), kLabel) : Status<>{Err{stmt.error()}};
    if (ran) ran = stmt->run(kLabel);
    if (ran) return {};
    const std::string why = ran.error().message();
    if (db.last_failure() == SqliteDb::Failure::Busy) return Err{AppError::timeout(why)};
    return Err{AppError::io_error(why)};
  });
}

}  // namespace norvix
