#include "storage/legacy_import.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json_bounded.h"
#include "base/log.h"
#include "platform/replace_file.h"
#include "platform/small_file.h"
#include "storage/app_store.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "tarvel::storage::app_store";
// Far above any key list or server settings a user could have written.
constexpr std::size_t kMaxLegacyFileBytes = 16u << 20;

Result<std::int64_t> count_rows(AppStore& store, std::string_view sql) {
  return store.with_db([&](SqliteDb& db) -> Result<std::int64_t> {
    auto stmt = Statement::prepare(db, sql, "count");
    if (!stmt) return Err{std::move(stmt).error()};
    auto row = stmt->step("count");
    if (!row) return Err{std::move(row).error()};
    return *row ? stmt->column_int(0) : 0;
  });
}

struct LegacyFile {
  std::string bytes;
  nlohmann::json value;
};

// nullopt when the file is gone (another process imported it meanwhile) or
// is no regular file.
Result<std::optional<LegacyFile>> read_json_file(const fs::path& path, std::string_view read_label,
                                                 std::string_view parse_label) {
  auto bytes = platform::read_small_file(path, kMaxLegacyFileBytes);
  if (!bytes) {
    const auto fault = bytes.error().fault;
    if (fault == platform::SmallFileFault::Missing || fault == platform::SmallFileFault::NotRegular) {
      return std::optional<LegacyFile>();
    }
    return Err{sql_error(read_label, "cannot read " + path.string() + ": " + bytes.error().message)};
  }
  auto value = try_parse_json_bounded(*bytes);
  if (!value) return Err{sql_error(parse_label, "invalid JSON")};
  return std::optional<LegacyFile>(LegacyFile{std::move(bytes).value(), std::move(*value)});
}

// Moves the imported file aside as "<name>.bak". The old files may hold key
// material, so the backup is a private copy from the start (a rename would
// keep the original's mode until a later chmod). A failure here only logs and
// leaves the file.
void move_to_backup(const fs::path& file, const std::string& bytes) {
  const std::string name = file.filename().string();
  fs::path backup = file;
  backup += ".bak";
  auto written = platform::replace_file(backup, bytes, 0600);
  std::error_code ec;
  if (written) fs::remove(file, ec);
  if (!written || ec) {
    const std::string why = written ? ec.message() : written.error();
    log::warn(kLogTarget, "已写入 SQLite，但无法将 " + name + " 重命名为 .bak: " + backup.string() + " — " + why);
    return;
  }
  log::info(kLogTarget, "已从 " + name + " 迁移至 SQLite，备份为 " + backup.string());
}

}  // namespace

Status<> import_legacy_api_keys(AppStore& store) {
  const fs::path file = store.data_dir() / "api_keys.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  auto count = count_rows(store, "SELECT COUNT(*) FROM api_keys");
  if (!count) return Err{std::move(count).error()};
  if (*count > 0) return {};

  auto read = read_json_file(file, "read api_keys.json", "parse api_keys.json");
  if (!read) return Err{std::move(read).error()};
  if (!*read) return {};
  const nlohmann::json* doc = &(*read)->value;
  if (!doc->is_object()) return Err{sql_error("parse api_keys.json", "expected an object of key records")};
  ApiKeyMap keys;
  for (const auto& [id, record] : doc->items()) {
    auto key = api_key_from_json(record);
    if (!key) return Err{sql_error("parse api_keys.json", key.error())};
    if (key->key && !key->key->empty()) {
      key->key_hash = hash_api_key(*key->key);
    } else {
      // Without its secret a key can never verify again; keep the record but
      // mark it so nobody mistakes it for a usable key.
      key->status = KeyStatus::Revoked;
      log::warn(kLogTarget, "legacy api key has no secret; imported as revoked", {{"key_id", key->key_id}});
    }
    key->key.reset();
    std::string key_id = key->key_id;
    keys.insert_or_assign(std::move(key_id), std::move(*key));
  }
  // Counting and inserting share one write transaction: a second process
  // opening at the same time, or a key created meanwhile, makes this a no-op.
  auto written = store.insert_api_keys_if_empty(keys);
  if (!written) return Err{sql_error("migrate api keys to sqlite", written.error().message())};
  if (*written) move_to_backup(file, (*read)->bytes);
  return {};
}

Status<> import_legacy_local_server(AppStore& store) {
  const fs::path file = store.data_dir() / "openai_local_server.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  auto count = count_rows(store, "SELECT COUNT(*) FROM openai_local_server WHERE id = 1");
  if (!count) return Err{std::move(count).error()};
  if (*count > 0) return {};

  auto read = read_json_file(file, "read openai_local_server.json", "parse openai_local_server.json");
  if (!read) return Err{std::move(read).error()};
  if (!*read) return {};
  const nlohmann::json* doc = &(*read)->value;
  const nlohmann::json* host = nullptr;
  const nlohmann::json* port = nullptr;
  if (doc->is_object()) {
    if (auto it = doc->find("bind_host"); it != doc->end()) host = &*it;
    if (auto it = doc->find("port"); it != doc->end()) port = &*it;
  } else if (doc->is_array() && doc->size() == 2) {
    host = &(*doc)[0];
    port = &(*doc)[1];
  }
  if (host == nullptr || !host->is_string() || port == nullptr || !port->is_number_unsigned() ||
      port->get<std::uint64_t>() > 65535) {
    return Err{sql_error("parse openai_local_server.json", "expected bind_host (text) and port (0-65535)")};
  }
  const auto port_value = static_cast<std::uint16_t>(std::max<std::uint64_t>(port->get<std::uint64_t>(), 1));
  NORVIX_TRY(store.set_openai_local_server_listen(host->get<std::string>(), port_value));
  move_to_backup(file, (*read)->bytes);
  return {};
}

}  // namespace norvix
