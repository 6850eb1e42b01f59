/*
 * Moves per-model profiles between their SQLite rows and the process-wide cache. Loading asks the
 * cache first and falls back to the row; saving and deleting change the row first and touch the
 * cache only after that succeeded, so a failed write leaves the cache as it was. Deleting takes
 * the model's profile lock itself, and since that is a plain std::mutex, the caller must not
 * already hold it. Loading and saving do not take it, so a caller that loads, changes and saves
 * holds it around all three.
 */
#include "inference/mlx_profile_store.h"

#include <map>

#include "inference/mlx_profile_lock.h"
#include "storage/app_store.h"
#include "storage/sqlite_db.h"

namespace norvix {
namespace {

constexpr std::string_view kGetLabel = "mlx_model_profile_get_json";

// An empty optional means there is no row, while a failed query or a failed read of the column is
// an Err, so callers can tell a model without a profile from a database problem.
Result<std::optional<std::string>> read_profile_row(SqliteDb& db, const std::string& model_key) {
  auto stmt = Statement::prepare(db, "SELECT profile_json FROM mlx_model_profile WHERE model_id = ?1",
                                 "prepare mlx_model_profile get");
  if (!stmt) return Err{std::move(stmt).error()};
  NORVIX_TRY(stmt->bind(1, std::string_view(model_key), "query mlx_model_profile"));
  auto row = stmt->step("mlx_model_profile row");
  if (!row) return Err{std::move(row).error()};
  if (!*row) return std::optional<std::string>{};
  auto text = stmt->require_text(0, "profile_json");
  if (!text) return Err{std::move(text).error()};
  return std::optional<std::string>{std::move(text).value()};
}

// Only copies the texts out, so that the caller can parse them after the connection is released. A
// row where either column yields no text is left out without an error.
Result<std::map<std::string, std::string>> read_all_rows(SqliteDb& db) {
  auto stmt = Statement::prepare(db, "SELECT model_id, profile_json FROM mlx_model_profile",
                                 "prepare mlx_model_profile list");
  if (!stmt) return Err{std::move(stmt).error()};
  std::map<std::string, std::string> rows;
  for (;;) {
    auto row = stmt->step("mlx_model_profile list row");
    if (!row) return Err{std::move(row).error()};
    if (!*row) break;
    auto key = stmt->column_text(0);
    auto text = stmt->column_text(1);
    if (key && text) rows.emplace(std::move(*key), std::move(*text));
  }
  return rows;
}

}  // namespace

Result<std::optional<std::string>, std::string> read_mlx_model_profile_json(AppStore& store,
                                                                          const std::string& model_key) {
  auto row = store.with_db([&](SqliteDb& db) { return read_profile_row(db, model_key); });
  if (!row) return Err{std::string(kGetLabel) + ": " + row.error().message()};
  return std::move(*row);
}

// Caching the empty profile as well means a model without a row costs one query, not one per call.
// Parsing and caching happen after with_db has returned.
Result<MlxModelProfileStored, std::string> load_mlx_model_profile(AppStore& store, const std::string& model_key) {
  if (auto cached = lookup_cached_mlx_profile(model_key)) return std::move(*cached);
  auto row = store.with_db([&](SqliteDb& db) { return read_profile_row(db, model_key); });
  if (!row) return Err{std::string(kGetLabel) + ": " + row.error().message()};
  MlxModelProfileStored profile = *row ? parse_mlx_model_profile_or_empty(**row) : MlxModelProfileStored{};
  cache_mlx_model_profile(model_key, profile);
  return profile;
}

Status<std::string> upsert_mlx_model_profile(AppStore& store, const std::string& model_key,
                                             const std::string& profile_json) {
  auto done = store.with_db([&](SqliteDb& db) -> Status<> {
    constexpr std::string_view kLabel = "upsert mlx_model_profile";
    auto stmt = Statement::prepare(
        db, "INSERT OR REPLACE INTO mlx_model_profile (model_id, profile_json) VALUES (?1, ?2)", kLabel);
    if (!stmt) return Err{std::move(stmt).error()};
    NORVIX_TRY(stmt->bind(1, std::string_view(model_key), kLabel));
    NORVIX_TRY(stmt->bind(2, std::string_view(profile_json), kLabel));
    return stmt->run(kLabel);
  });
  if (!done) return Err{done.error().message()};
  return {};
}

// The profile is turned into text first, so one the writer refuses, such as a `maxKvSize` of 0,
// reaches neither the row nor the cache.
Status<std::string> save_mlx_model_profile(AppStore& store, const std::string& model_key,
                                           const MlxModelProfileStored& profile) {
  auto text = mlx_model_profile_to_json(profile);
  if (!text) return Err{std::move(text).error()};
  auto saved = upsert_mlx_model_profile(store, model_key, *text);
  if (!saved) return saved;
  cache_mlx_model_profile(model_key, profile);
  return {};
}

Status<std::string> delete_mlx_model_profile(AppStore& store, const std::string& model_key) {
  const auto lock = lock_mlx_profile_for_update(model_key);
  auto done = store.with_db([&](SqliteDb& db) -> Status<> {
    constexpr std::string_view kLabel = "delete mlx_model_profile";
    auto stmt = Statement::prepare(db, "DELETE FROM mlx_model_profile WHERE model_id = ?1", kLabel);
    if (!stmt) return Err{std::move(stmt).error()};
    NORVIX_TRY(stmt->bind(1, std::string_view(model_key), kLabel));
    return stmt->run(kLabel);
  });
  if (!done) return Err{done.error().message()};
  // Still under the lock taken at the top. A background writer that compares the clear count under
  // the same lock therefore sees either the state before the delete or the raised count, not
  // something in between. A failed delete returns earlier and counts nothing.
  remove_cached_mlx_profile(model_key);
  count_mlx_profile_clear(model_key);
  return {};
}

Result<std::size_t, std::string> load_mlx_profile_cache(AppStore& store) {
  auto rows = store.with_db([](SqliteDb& db) { return read_all_rows(db); });
  if (!rows) return Err{rows.error().message()};
  std::map<std::string, MlxModelProfileStored> profiles;
  for (const auto& [key, text] : *rows) {
    // Uses the strict reader so that an unreadable row gets no entry instead of an empty profile;
    // with five rows and one unreadable, the answer is 4. A later load_mlx_model_profile for that
    // model goes back to the row.
    if (auto parsed = parse_mlx_model_profile(text)) profiles.emplace(key, std::move(parsed).value());
  }
  const std::size_t count = profiles.size();
  replace_mlx_profile_cache(std::move(profiles));
  return count;
}

}  // namespace norvix
