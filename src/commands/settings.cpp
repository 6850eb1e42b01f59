/*
 * Keeps the UI settings as one text in a single database row and carries it between the store and
 * the front end. A save first writes the row and then applies the same text to the running
 * program, in that order, so what is applied has already been stored. Store errors are reduced to
 * their message before they reach the reply.
 */
#include "commands/settings.h"

#include "app/ui_settings_cells.h"
#include "commands/adapter_support.h"
#include "storage/sqlite_db.h"

namespace norvix::commands {

Result<std::optional<std::string>, std::string> get_app_ui_settings(AppStore& store) {
  auto text = store.load_app_ui_settings_json();
  if (!text) return Err(text.error().message());
  return std::move(*text);
}

Status<std::string> save_app_ui_settings(AppStore& store, std::string_view settings_json) {
  constexpr std::string_view kLabel = "save app_ui_settings";
  auto saved = store.with_db([&](SqliteDb& db) -> Status<> {
    // The fixed id 1 keeps the settings in one row: the first save inserts it, and a later save
    // hits the conflict on id and replaces the text in place.
    auto stmt = Statement::prepare(db,
                                   "INSERT INTO app_ui_settings (id, settings_json) VALUES (1, ?1) "
                                   "ON CONFLICT(id) DO UPDATE SET settings_json = excluded.settings_json",
                                   kLabel);
    if (!stmt) return Err(std::move(stmt).error());
    if (auto bound = stmt->bind(1, settings_json, kLabel); !bound) return bound;
    return stmt->run(kLabel);
  });
  if (!saved) return Err(saved.error().message());
  apply_ui_settings_text(settings_json);
  return {};
}

namespace {

Reply get_app_ui_settings_command(const CommandContext& ctx) {
  auto text = get_app_ui_settings(registered(ctx.states.store, ctx.spec, "store"));
  if (!text) return fail_text(ctx.spec, std::move(text).error());
  // The result has two layers: the outer one tells whether the read failed, the inner optional
  // whether there are settings. Having none is a success without a value, not an error.
  if (!*text) return succeed();
  return succeed(std::move(**text));
}

Reply save_app_ui_settings_command(const CommandContext& ctx) {
  auto saved = save_app_ui_settings(registered(ctx.states.store, ctx.spec, "store"), ctx.args.text("settingsJson"));
  if (!saved) return fail_text(ctx.spec, std::move(saved).error());
  return succeed();
}

constexpr CommandBinding kBindings[] = {
    {"get_app_ui_settings", &get_app_ui_settings_command},
    {"save_app_ui_settings", &save_app_ui_settings_command},
};

}  // namespace

std::span<const CommandBinding> settings_commands() { return kBindings; }

}  // namespace norvix::commands
