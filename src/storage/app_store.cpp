#include "storage/app_store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "base/model_family.h"
#include "base/text.h"
#include "platform/paths.h"
#include "storage/legacy_import.h"

namespace norvix {

namespace {

// Creates an empty database file readable by its owner only; SQLite gives the
// -wal and -shm files it creates later the same mode. An existing file is kept.
Status<> create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return Err{sql_error("open sqlite", std::error_code(errno, std::generic_category()).message())};
}

constexpr auto kBusyWait = kStoreBusyWait;

// Switching a fresh file to WAL takes a read lock and then upgrades it to a
// write lock; SQLite refuses that upgrade at once (without its busy handler)
// while another connection reads, as every concurrent first open does. So the
// switch is retried here, within the same wait the busy time-out gives.
Status<> set_connection_modes(SqliteDb& db) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto done = db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;", "pragma");
    if (done || !db.last_was_busy() || std::chrono::steady_clock::now() + pause > deadline) return done;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<std::shared_ptr<AppStore>> open_app_store(const std::filesystem::path& data_dir,
                                                 const AppStoreOptions& options) {
  if (auto ec = platform::create_private_directory(data_dir)) return Err{sql_error("create data_dir", ec.message())};
  const std::filesystem::path path = data_dir / kAppStoreFileName;
  NORVIX_TRY(create_private_file(path));
  auto db = SqliteDb::open(path.string(), static_cast<int>(kBusyWait.count()));
  if (!db) return Err{std::move(db).error()};
  // A version this build does not know is refused before anything is written.
  auto version = read_user_version(*db);
  if (!version) return Err{std::move(version).error()};
  NORVIX_TRY(set_connection_modes(*db));

  // The migration steps build on one another, so they run before the store
  // takes the connection (whose writes run again after a held database),
  // waiting inside SQLite as the busy time-out allows.
  NORVIX_TRY(migrate_schema(*db, *version, kSchemaVersion, options.migration_fault));
  NORVIX_TRY(ensure_api_key_change_log(*db));
  auto store = std::make_shared<AppStore>(data_dir, std::move(*db), options.key_write_fault);
  NORVIX_TRY(import_legacy_api_keys(*store));
  NORVIX_TRY(import_legacy_local_server(*store));
  return store;
}

namespace {

Result<std::int64_t> read_data_version(SqliteDb& db) {
  auto stmt = Statement::prepare(db, "PRAGMA data_version", "pragma data_version");
  if (!stmt) return Err{std::move(stmt).error()};
  auto row = stmt->step("pragma data_version");
  if (!row) return Err{std::move(row).error()};
  if (!*row) return Err{sql_error("pragma data_version", "no row")};
  return stmt->column_int(0);
}

}  // namespace

Result<std::int64_t> AppStore::data_version() { return with_db(read_data_version); }

Result<std::int64_t> StoreReader::data_version() { return read_data_version(db_); }

Result<StoreReader> AppStore::open_reader() {
  auto db = SqliteDb::open((data_dir_ / kAppStoreFileName).string(), static_cast<int>(kBusyWait.count()));
  if (!db) return Err{std::move(db).error()};
  return StoreReader(std::move(*db));
}

Status<> AppStore::set_openai_local_server_listen(const std::string& bind_host, std::uint16_t port) {
  // One statement, so a row inserted by another process meanwhile is updated
  // rather than colliding with a second insert.
  constexpr std::string_view kLabel = "upsert openai listen";
  return with_db([&](SqliteDb& db) -> Status<> {
    auto stmt = Statement::prepare(db,
                                   "INSERT INTO openai_local_server (id, bind_host, port, inference_backend) "
                                   "VALUES (1, ?1, ?2, NULL) "
                                   "ON CONFLICT(id) DO UPDATE SET bind_host = excluded.bind_host, port = excluded.port",
                                   kLabel);
    if (!stmt) return Err{std::move(stmt).error()};
    NORVIX_TRY(stmt->bind(1, std::string_view(bind_host), kLabel));
    NORVIX_TRY(stmt->bind(2, std::int64_t{port}, kLabel));
    return stmt->run(kLabel);
  });
}

Result<std::optional<std::pair<std::string, std::uint16_t>>> AppStore::load_openai_local_server_listen() {
  using Listen = std::optional<std::pair<std::string, std::uint16_t>>;
  constexpr std::string_view kLabel = "load openai listen";
  return with_db([&](SqliteDb& db) -> Result<std::optional<std::pair<std::string, std::uint16_t>>> {
    auto stmt = Statement::prepare(db, "SELECT bind_host, port FROM openai_local_server WHERE id = 1", kLabel);
    if (!stmt) return Err{std::move(stmt).error()};
    auto row = stmt->step(kLabel);
    if (!row) return Err{std::move(row).error()};
    if (!*row) return Listen{};
    auto host = stmt->require_text(0, "bind_host");
    if (!host) return Err{std::move(host).error()};
    auto port = stmt->require_int(1, "port");
    if (!port) return Err{std::move(port).error()};
    if (*port > 65535) return Err{sql_error("port", "out of range: " + std::to_string(*port))};
    return Listen{std::pair{std::move(*host), static_cast<std::uint16_t>(*port < 1 ? 1 : *port)}};
  });
}

std::optional<std::string> AppStore::get_models_library_root() {
  return with_db([&](SqliteDb& db) -> std::optional<std::string> {
    auto stmt = Statement::prepare(db, "SELECT models_library_root FROM app_preferences WHERE id = 1", "root");
    if (!stmt) return std::nullopt;
    auto row = stmt->step("root");
    if (!row || !*row) return std::nullopt;
    auto text = stmt->column_text(0);
    if (!text || trim(*text).empty()) return std::nullopt;
    return text;
  });
}

Status<> AppStore::set_models_library_root(const std::string& path) {
  constexpr std::string_view kLabel = "set models_library_root";
  return with_db([&](SqliteDb& db) -> Status<> {
    auto stmt = Statement::prepare(db, "UPDATE app_preferences SET models_library_root = ?1 WHERE id = 1", kLabel);
    if (!stmt) return Err{std::move(stmt).error()};
    NORVIX_TRY(stmt->bind(1, std::string_view(path), kLabel));
    return stmt->run(kLabel);
  });
}

Result<std::optional<std::string>> AppStore::load_app_ui_settings_json() {
  constexpr std::string_view kLabel = "load app_ui_settings";
  return with_db([&](SqliteDb& db) -> Result<std::optional<std::string>> {
    auto stmt = Statement::prepare(db, "SELECT settings_json FROM app_ui_settings WHERE id = 1", kLabel);
    if (!stmt) return Err{std::move(stmt).error()};
    auto row = stmt->step(kLabel);
    if (!row) return Err{std::move(row).error()};
    if (!*row) return std::optional<std::string>();
    auto text = stmt->require_text(0, "settings_json");
    if (!text) return Err{std::move(text).error()};
    const std::string_view t = trim(*text);
    if (t.empty() || t == "{}") return std::optional<std::string>();
    return std::optional<std::string>(std::move(*text));
  });
}

std::string AppStore::get_model_family(const std::string& model_id) {
  const std::string_view id = trim(model_id);
  if (!id.empty()) {
    auto stored = with_db([&](SqliteDb& db) -> std::optional<std::string> {
      auto stmt = Statement::prepare(db, "SELECT model_family FROM model_family_map WHERE model_id = ?1", "family");
      if (!stmt || !stmt->bind(1, id, "family")) return std::nullopt;
      auto row = stmt->step("family");
      if (!row || !*row) return std::nullopt;
      auto family = stmt->column_text(0);
      if (!family || trim(*family).empty()) return std::nullopt;
      return family;
    });
    if (stored) return *stored;
  }
  return detect_model_family(model_id);
}

}  // namespace norvix
