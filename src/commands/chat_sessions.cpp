/*
 * Stores a conversation as one chat_sessions row plus one chat_messages row per message, and binds
 * the page's commands to that storage. A command body takes its arguments, calls the matching
 * store function and wraps the outcome as a Reply; the store function does its SQL inside a single
 * with_db callback. Saving numbers the messages by their array position and reading sorts by that
 * number, so the two must agree on sort_order. Failures leave the store functions as plain text.
 */
#include "commands/chat_sessions.h"

#include "base/json_bounded.h"
#include "base/text.h"
#include "commands/adapter_support.h"
#include "storage/sqlite_db.h"

namespace norvix::commands {

namespace {

// Keeps only the message, not the kind of error; for a command with AppError replies, fail_text
// later wraps this text as an Internal error.
std::string text_of(const AppError& e) { return e.message(); }

}  // namespace

// The count comes from a subquery per session, not a join, so a session without messages is still
// listed, with messageCount 0.
Result<nlohmann::ordered_json, std::string> list_chat_sessions(AppStore& store) {
  return store.with_db([](SqliteDb& db) -> Result<nlohmann::ordered_json, std::string> {
    auto stmt = Statement::prepare(db,
                                   "SELECT s.id, s.model_id, s.title, s.created_at, s.updated_at, "
                                   "(SELECT COUNT(*) FROM chat_messages m WHERE m.session_id = s.id) "
                                   "FROM chat_sessions s ORDER BY s.updated_at DESC",
                                   "prepare chat_sessions_list");
    if (!stmt) return Err(text_of(stmt.error()));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    while (true) {
      auto row = stmt->step("query chat_sessions_list");
      if (!row) return Err(text_of(row.error()));
      if (!*row) break;
      auto id = stmt->require_text(0, "chat_sessions row");
      auto model = stmt->require_text(1, "chat_sessions row");
      // One row whose id or model is refused fails the whole list; a missing title is allowed and
      // becomes null.
      if (!id) return Err(text_of(id.error()));
      if (!model) return Err(text_of(model.error()));
      const std::optional<std::string> title = stmt->column_text(2);
      list.push_back({{"id", *id},
                      {"modelId", *model},
                      {"title", title ? nlohmann::ordered_json(*title) : nlohmann::ordered_json(nullptr)},
                      {"createdAt", stmt->column_int(3)},
                      {"updatedAt", stmt->column_int(4)},
                      {"messageCount", stmt->column_int(5)}});
    }
    return list;
  });
}

// An unknown id is a success holding JSON null, not an error, so a caller must test the value
// before it reads members.
Result<nlohmann::json, std::string> get_chat_session(AppStore& store, const std::string& session_id) {
  return store.with_db([&](SqliteDb& db) -> Result<nlohmann::json, std::string> {
    constexpr std::string_view kLabel = "get chat_session";
    auto head = Statement::prepare(db, "SELECT model_id, title, created_at, updated_at FROM chat_sessions WHERE id = ?1",
                                   kLabel);
    if (!head) return Err(text_of(head.error()));
    if (auto b = head->bind(1, std::string_view(session_id), kLabel); !b) return Err(text_of(b.error()));
    auto found = head->step(kLabel);
    if (!found) return Err(text_of(found.error()));
    if (!*found) return nlohmann::json(nullptr);
    const std::optional<std::string> title = head->column_text(1);
    nlohmann::json session = {{"id", session_id},
                              {"modelId", head->column_text(0).value_or("")},
                              {"title", title ? nlohmann::json(*title) : nlohmann::json(nullptr)},
                              {"createdAt", head->column_int(2)},
                              {"updatedAt", head->column_int(3)},
                              {"messages", nlohmann::json::array()}};
    auto rows = Statement::prepare(
        db, "SELECT message_json FROM chat_messages WHERE session_id = ?1 ORDER BY sort_order ASC", "prepare chat_messages");
    if (!rows) return Err(text_of(rows.error()));
    if (auto b = rows->bind(1, std::string_view(session_id), "query chat_messages"); !b) return Err(text_of(b.error()));
    while (true) {
      auto row = rows->step("query chat_messages");
      if (!row) return Err(text_of(row.error()));
      if (!*row) break;
      auto text = rows->require_text(0, "msg row");
      if (!text) return Err(text_of(text.error()));
      auto value = try_parse_json_bounded(*text);
      // One stored text that does not parse fails the whole read, rather than returning the
      // conversation with a gap.
      if (!value) return Err(std::string("parse message_json: not a JSON value"));
      session["messages"].push_back(std::move(*value));
    }
    return session;
  });
}

// Updates the session row, inserts it if there was none, then rewrites the messages; a failed step
// returns early and skips the commit. Updating first, rather than deleting and inserting the row,
// keeps the created_at of an existing session, while a new one gets `now` for both times.
Status<std::string> save_chat_session(AppStore& store, const ChatSessionSave& session, std::int64_t now) {
  auto saved = store.with_db([&](SqliteDb& db) -> Status<> {
    // An immediate transaction takes SQLite's write lock at once, so a competing writer shows up
    // here and not halfway through the save.
    auto tx = Transaction::begin(db, Transaction::Mode::Immediate, "chat tx");
    if (!tx) return Err(std::move(tx).error());
    const std::string_view id = session.id;
    auto update = Statement::prepare(db, "UPDATE chat_sessions SET model_id = ?2, title = ?3, updated_at = ?4 WHERE id = ?1",
                                     "update chat_sessions");
    if (!update) return Err(std::move(update).error());
    // The braces run all four binds in order before the loop starts; the loop only looks for the
    // first one that failed.
    for (auto bound : {update->bind(1, id, "update chat_sessions"),
                       update->bind(2, std::string_view(session.model_id), "update chat_sessions"),
                       update->bind(3, session.title, "update chat_sessions"),
                       update->bind(4, now, "update chat_sessions")}) {
      if (!bound) return bound;
    }
    if (auto ran = update->run("update chat_sessions"); !ran) return ran;
    // SQLite counts a matched row as changed even if its values stay the same, so 0 means the id
    // is not stored yet. The count belongs to the latest write, so it must be read before the
    // DELETE below runs.
    if (db.changes() == 0) {
      constexpr std::string_view kInsert = "insert chat_sessions";
      auto insert = Statement::prepare(
          db, "INSERT INTO chat_sessions (id, model_id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)",
          kInsert);
      if (!insert) return Err(std::move(insert).error());
      for (auto bound : {insert->bind(1, id, kInsert), insert->bind(2, std::string_view(session.model_id), kInsert),
                         insert->bind(3, session.title, kInsert), insert->bind(4, now, kInsert),
                         insert->bind(5, now, kInsert)}) {
        if (!bound) return bound;
      }
      if (auto ran = insert->run(kInsert); !ran) return ran;
    }
    // Old messages go first because the new list may be shorter: saving 3 messages over 5 would
    // otherwise leave old rows in the session.
    auto remove = Statement::prepare(db, "DELETE FROM chat_messages WHERE session_id = ?1", "delete old messages");
    if (!remove) return Err(std::move(remove).error());
    if (auto b = remove->bind(1, id, "delete old messages"); !b) return b;
    if (auto ran = remove->run("delete old messages"); !ran) return ran;
    constexpr std::string_view kMessage = "insert chat_messages";
    auto insert = Statement::prepare(
        db, "INSERT INTO chat_messages (session_id, sort_order, message_json) VALUES (?1, ?2, ?3)", kMessage);
    if (!insert) return Err(std::move(insert).error());
    // sort_order is the message's array index: three messages are stored as 0, 1 and 2.
    std::int64_t order = 0;
    for (const nlohmann::json& message : session.messages) {
      // One prepared statement serves the whole list; SQLite refuses new bindings on a statement
      // that has been stepped and not reset.
      insert->reset();
      // Held in a local so that the view bound below stays valid until the insert has run.
      const std::string text = message.dump();
      for (auto bound : {insert->bind(1, id, kMessage), insert->bind(2, order++, kMessage),
                         insert->bind(3, std::string_view(text), kMessage)}) {
        if (!bound) return bound;
      }
      if (auto ran = insert->run(kMessage); !ran) return ran;
    }
    return tx->commit("chat commit");
  });
  if (!saved) return Err(text_of(saved.error()));
  return {};
}

Status<std::string> delete_chat_session(AppStore& store, const std::string& session_id) {
  auto deleted = store.with_db([&](SqliteDb& db) -> Status<> {
    constexpr std::string_view kLabel = "delete chat_session";
    auto stmt = Statement::prepare(db, "DELETE FROM chat_sessions WHERE id = ?1", kLabel);
    if (!stmt) return Err(std::move(stmt).error());
    if (auto b = stmt->bind(1, std::string_view(session_id), kLabel); !b) return b;
    return stmt->run(kLabel);
  });
  if (!deleted) return Err(text_of(deleted.error()));
  return {};
}

namespace {

AppStore& store_of(const CommandContext& ctx) { return registered(ctx.states.store, ctx.spec, "store"); }

Reply list_chat_sessions_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, list_chat_sessions(store_of(ctx)));
}

Reply get_chat_session_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, get_chat_session(store_of(ctx), ctx.args.text("sessionId")));
}

Reply save_chat_session_command(const CommandContext& ctx) {
  // The fields are filled by position, so the order must follow ChatSessionSave; id and model_id
  // are both strings, and swapping them would still compile.
  const ChatSessionSave session{ctx.args.text("id"), ctx.args.text("modelId"), ctx.args.opt_text("title"),
                                ctx.args.record("messages")};
  auto saved = save_chat_session(store_of(ctx), session, now_ms());
  if (!saved) return fail_text(ctx.spec, std::move(saved).error());
  return succeed();
}

Reply delete_chat_session_command(const CommandContext& ctx) {
  auto deleted = delete_chat_session(store_of(ctx), ctx.args.text("sessionId"));
  if (!deleted) return fail_text(ctx.spec, std::move(deleted).error());
  return succeed();
}

constexpr CommandBinding kBindings[] = {
    {"list_chat_sessions", &list_chat_sessions_command},
    {"get_chat_session", &get_chat_session_command},
    {"save_chat_session", &save_chat_session_command},
    {"delete_chat_session", &delete_chat_session_command},
};

}  // namespace

std::span<const CommandBinding> chat_session_commands() { return kBindings; }

}  // namespace norvix::commands
