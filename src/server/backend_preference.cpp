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
    if (!row || !*row) return std::nullopt;
    auto value = stmt->column_text(0);
    if (!value) return std::nullopt;
    auto trimmed = trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  });
}

Status<std::string> save_inference_backend_preference(AppStore& store, std::string_view value) {
  const std::string normalized = ascii_lower(trim(value));
  if (normalized != "legacy" && normalized != "official") {
    return Err{"inference_backend must be 'legacy' or 'official', got '" + std::string(value) + "'"};
  }
  return store.with_db([&](SqliteDb& db) -> Status<std::string> {
    std::int64_t count = 0;
    if (auto q = Statement::prepare(db, "SELECT COUNT(*) FROM openai_local_server WHERE id = 1", "count")) {
      if (auto row = q->step("count"); row && *row) count = q->column_int(0);
    }
    const bool update = count > 0;
    const std::string_view label = update ? "update inference_backend" : "insert openai row with inference_backend";
    auto stmt = Statement::prepare(
        db,
        update ? "UPDATE openai_local_server SET inference_backend = ?1 WHERE id = 1"
               : "INSERT INTO openai_local_server (id, bind_host, port, inference_backend) VALUES (1, ?1, ?2, ?3)",
        label);
    if (!stmt) return Err{stmt.error().message()};
    Status<> bound = update ? stmt->bind(1, std::string_view(normalized), label) : Status<>{};
    if (!update) {
      bound = stmt->bind(1, std::string_view("127.0.0.1"), label);
      if (bound) bound = stmt->bind(2, std::int64_t{1234}, label);
      if (bound) bound = stmt->bind(3, std::string_view(normalized), label);
    }
    if (!bound) return Err{bound.error().message()};
    if (auto ran = stmt->run(label); !ran) return Err{ran.error().message()};
    return {};
  });
}

}  // namespace norvix
