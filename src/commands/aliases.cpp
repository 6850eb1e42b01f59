/*
 * Lists, saves and deletes model aliases in the store, and binds these operations to their command
 * names. A command handler unpacks its arguments, calls the store function and lets reply_with
 * shape the answer. The store functions trim and check their input before they touch the database,
 * then prepare, bind and run one statement inside with_db. Database errors come out with their
 * message kept but their kind changed to Io.
 */
#include "commands/aliases.h"

#include "base/text.h"
#include "commands/adapter_support.h"
#include "server/model_resolve.h"
#include "storage/sqlite_db.h"

namespace norvix::commands {

namespace {

AppError as_io(const AppError& e) { return AppError::io(e.message()); }

}  // namespace

Result<nlohmann::ordered_json> list_openai_model_aliases(AppStore& store) {
  auto rows = load_openai_model_aliases(store);
  if (!rows) return Err(as_io(rows.error()));
  return json_list(*rows, [](const ModelAliasRow& row) {
    return nlohmann::ordered_json{{"alias", row.first}, {"canonicalModelId", row.second}};
  });
}

Status<> upsert_openai_model_alias(AppStore& store, std::string_view alias, std::string_view canonical_model_id,
                                   std::int64_t now) {
  const std::string_view name = trim(alias);
  const std::string_view target = trim(canonical_model_id);
  if (name.empty()) return Err(AppError::io("alias must be non-empty"));
  if (target.empty()) return Err(AppError::io("canonical_model_id must be non-empty"));
  auto saved = store.with_db([&](SqliteDb& db) -> Status<> {
    constexpr std::string_view kLabel = "upsert openai_model_alias";
    // The conflict branch leaves `alias` out of its SET list, so an existing row keeps its stored
    // spelling while the target and the time change.
    auto stmt = Statement::prepare(db,
                                   "INSERT INTO openai_model_alias (alias, canonical_model_id, updated_at) "
                                   "VALUES (?1, ?2, ?3) ON CONFLICT(alias) DO UPDATE SET "
                                   "canonical_model_id = excluded.canonical_model_id, updated_at = excluded.updated_at",
                                   kLabel);
    if (!stmt) return Err(std::move(stmt).error());
    // All three binds have already run when the loop starts; the loop picks the first failure in
    // parameter order, so the statement never runs with a parameter left unbound.
    for (auto bound : {stmt->bind(1, name, kLabel), stmt->bind(2, target, kLabel), stmt->bind(3, now, kLabel)}) {
      if (!bound) return bound;
    }
    return stmt->run(kLabel);
  });
  if (!saved) return Err(as_io(saved.error()));
  return {};
}

Result<bool> delete_openai_model_alias(AppStore& store, std::string_view alias) {
  const std::string_view name = trim(alias);
  if (name.empty()) return Err(AppError::io("alias must be non-empty"));
  auto deleted = store.with_db([&](SqliteDb& db) -> Result<bool> {
    constexpr std::string_view kLabel = "delete openai_model_alias";
    // SQLite's NOCASE folds ASCII letters only: "GPT" deletes "gpt", but "É" does not delete "é".
    auto stmt = Statement::prepare(db, "DELETE FROM openai_model_alias WHERE alias = ?1 COLLATE NOCASE", kLabel);
    if (!stmt) return Err(std::move(stmt).error());
    if (auto b = stmt->bind(1, name, kLabel); !b) return Err(std::move(b).error());
    if (auto ran = stmt->run(kLabel); !ran) return Err(std::move(ran).error());
    // The count belongs to the connection's latest finished change, so it has to be read inside
    // this callback, before another statement can replace it.
    return db.changes() > 0;
  });
  if (!deleted) return Err(as_io(deleted.error()));
  return *deleted;
}

namespace {

// Throws when the store was not registered, so the handlers below can use the reference without a
// test.
AppStore& store_of(const CommandContext& ctx) { return registered(ctx.states.store, ctx.spec, "store"); }

Reply list_openai_model_aliases_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, list_openai_model_aliases(store_of(ctx)));
}

// Accepts the payload in two forms and reduces both to two pointers into the taken arguments, so
// the checks after that are shared. A payload that is neither an object nor an array finds no
// members and ends as a missing alias.
Reply upsert_openai_model_alias_command(const CommandContext& ctx) {
  // {"alias", "canonicalModelId"} or [alias, canonicalModelId].
  const nlohmann::json& payload = ctx.args.record("payload");
  const nlohmann::json* alias = nullptr;
  const nlohmann::json* canonical = nullptr;
  if (payload.is_array()) {
    // The positional form must have exactly two elements; a third is refused, whereas unknown
    // members of the object form are ignored.
    if (payload.size() != 2) {
      return {false, invalid_args_text(ctx.spec.name, "payload",
                                       "invalid length " + std::to_string(payload.size()) + ", expected 2 elements")};
    }
    alias = &payload[0];
    canonical = &payload[1];
  } else {
    if (auto it = payload.find("alias"); it != payload.end()) alias = &*it;
    if (auto it = payload.find("canonicalModelId"); it != payload.end()) canonical = &*it;
  }
  // The alias is tested first, so it is the one named when both are bad. A value that is not a
  // string is reported like an absent one: {"alias": 5} answers "missing field `alias`".
  const char* missing = alias == nullptr || !alias->is_string() ? "alias"
                        : canonical == nullptr || !canonical->is_string() ? "canonicalModelId"
                                                                          : nullptr;
  if (missing != nullptr) {
    return {false, invalid_args_text(ctx.spec.name, "payload", std::string("missing field `") + missing + "`")};
  }
  // The temporary strings live until the end of this full expression, which covers the call that
  // views them.
  return reply_with(ctx.spec, upsert_openai_model_alias(store_of(ctx), alias->get<std::string>(),
                                                        canonical->get<std::string>(), now_ms()));
}

Reply delete_openai_model_alias_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, delete_openai_model_alias(store_of(ctx), ctx.args.text("alias")));
}

constexpr CommandBinding kBindings[] = {
    {"list_openai_model_aliases", &list_openai_model_aliases_command},
    {"upsert_openai_model_alias", &upsert_openai_model_alias_command},
    {"delete_openai_model_alias", &delete_openai_model_alias_command},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run.
std::span<const CommandBinding> alias_commands() { return kBindings; }

}  // namespace norvix::commands
