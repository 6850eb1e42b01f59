/*
 * Reads and writes the onboarding flag and the models-library root, both kept in the
 * app_preferences row with id 1, and keeps the process-wide root in step with the stored one. Both
 * root changes write the database first and replace the running root last, so the two do not part
 * when the write fails. The command handlers at the end fetch the store, take the arguments and
 * turn the results into replies.
 */
#include "commands/onboarding.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/utf8.h"
#include "commands/adapter_support.h"
#include "platform/paths.h"
#include "storage/app_store.h"
#include "storage/models_library.h"
#include "storage/sqlite_db.h"

namespace norvix::commands {

namespace fs = std::filesystem;

namespace {

// A native path is a string of bytes that need not be UTF-8, while JSON text must be, so paths
// pass through here before they go into replies or messages.
std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// Any failure on the way (lock, prepare, step) ends as false, so the wizard counts as not
// completed.
bool read_onboarding_completed(AppStore& store) {
  constexpr std::string_view kLabel = "get onboarding_completed";
  auto flag = store.with_db([&](SqliteDb& db) -> Result<bool> {
    auto stmt = Statement::prepare(db, "SELECT onboarding_completed FROM app_preferences WHERE id = 1", kLabel);
    if (!stmt) return Err(std::move(stmt).error());
    auto row = stmt->step(kLabel);
    if (!row) return Err(std::move(row).error());
    // The row test has to come first: without a row there is no column to read, and the flag is
    // then false.
    return *row && stmt->column_int(0) != 0;
  });
  return flag.ok() && *flag;
}

// Runs one UPDATE of the preferences row with ?1 bound by `bind`.
template <class Bind>
Status<std::string> update_preferences(AppStore& store, std::string_view sql, std::string_view label, Bind bind) {
  // Binding happens between prepare and run, and an error from either of the first two steps
  // returns before the statement is run.
  auto written = store.with_db([&](SqliteDb& db) -> Status<> {
    auto stmt = Statement::prepare(db, sql, label);
    if (!stmt) return Err(std::move(stmt).error());
    if (auto bound = bind(*stmt); !bound) return bound;
    return stmt->run(label);
  });
  // The storage error is reduced to its message because callers answer with plain text.
  if (!written) return Err(written.error().message());
  return {};
}

// The folder itself when it is "/" or the home directory.
bool is_too_broad(const fs::path& resolved) {
  // "/" equals its own root path, whereas "/data" has the root path "/" and so passes.
  if (resolved == resolved.root_path()) return true;
  const std::optional<fs::path> home = platform::home_dir();
  if (!home) return false;
  std::error_code ec;
  // The home directory is resolved as well, so that a home reached through a symbolic link still
  // compares equal to the resolved folder.
  const fs::path canonical_home = fs::weakly_canonical(*home, ec);
  return !ec && canonical_home == resolved;
}

}  // namespace

nlohmann::ordered_json onboarding_state(AppStore& store) {
  nlohmann::ordered_json out;
  out["onboardingCompleted"] = read_onboarding_completed(store);
  // This is the root now in use, from the process-wide value; usingCustomRoot below asks the store
  // instead.
  out["modelsLibraryRoot"] = path_text(models_library_root());
  out["defaultModelsLibraryRoot"] = path_text(platform::default_models_library());
  out["usingCustomRoot"] = store.get_models_library_root().has_value();
  return out;
}

Status<std::string> set_models_library_root_path(AppStore& store, std::string_view path) {
  if (path.empty()) return Err(std::string("路径不能为空"));
  const fs::path given{std::string(path)};
  std::error_code ec;
  // An existing directory is no error here, so choosing a folder that is already there works.
  fs::create_directories(given, ec);
  if (ec || !fs::is_directory(given, ec)) {
    // is_directory can answer false without setting an error, for a regular file for instance;
    // without this line the message would then end in the text for success.
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return Err("无法创建或访问目录: " + ec.message());
  }
  // Links are resolved before the breadth check, so a link to the home directory is refused like
  // the directory itself. If resolving fails, the path goes on as given.
  fs::path resolved = fs::canonical(given, ec);
  if (ec) resolved = given;
  if (is_too_broad(resolved)) {
    return Err("该目录不能作为模型库，请选择或新建一个专用文件夹: " + path_text(resolved));
  }
  const std::string text = path_text(resolved);
  auto stored = update_preferences(store, "UPDATE app_preferences SET models_library_root = ?1 WHERE id = 1",
                                   "set models_library_root",
                                   [&](Statement& stmt) { return stmt.bind(1, std::string_view(text), "set models_library_root"); });
  if (!stored) return stored;
  replace_models_library_root(resolved);
  return {};
}

Status<std::string> reset_models_library_root_to_default(AppStore& store) {
  constexpr std::string_view kLabel = "clear models_library_root";
  // NULL takes the place of the path, which is how the row says that no custom root is chosen.
  auto cleared = update_preferences(store, "UPDATE app_preferences SET models_library_root = ?1 WHERE id = 1", kLabel,
                                    [&](Statement& stmt) { return stmt.bind_null(1, kLabel); });
  if (!cleared) return cleared;
  const fs::path root = platform::default_models_library();
  // By now the stored choice is already cleared, so a failure to create the default folder does
  // not stop the switch to it.
  std::error_code ignored;
  fs::create_directories(root, ignored);
  replace_models_library_root(root);
  return {};
}

Status<std::string> set_onboarding_completed(AppStore& store, bool done) {
  constexpr std::string_view kLabel = "set onboarding_completed";
  // Stored as 1 or 0, which the reader turns back with its comparison against 0.
  return update_preferences(store, "UPDATE app_preferences SET onboarding_completed = ?1 WHERE id = 1", kLabel,
                            [&](Statement& stmt) { return stmt.bind(1, std::int64_t{done ? 1 : 0}, kLabel); });
}

namespace {

AppStore& store_of(const CommandContext& ctx) { return registered(ctx.states.store, ctx.spec, "store"); }

Reply get_onboarding_state_command(const CommandContext& ctx) { return succeed(onboarding_state(store_of(ctx))); }

Reply set_models_library_root_path_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, set_models_library_root_path(store_of(ctx), ctx.args.text("path")));
}

Reply reset_models_library_root_to_default_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, reset_models_library_root_to_default(store_of(ctx)));
}

Reply set_onboarding_completed_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, set_onboarding_completed(store_of(ctx), ctx.args.boolean("done")));
}

constexpr CommandBinding kBindings[] = {
    {"get_onboarding_state", &get_onboarding_state_command},
    {"set_models_library_root_path", &set_models_library_root_path_command},
    {"reset_models_library_root_to_default", &reset_models_library_root_to_default_command},
    {"set_onboarding_completed", &set_onboarding_completed_command},
};

}  // namespace

std::span<const CommandBinding> onboarding_commands() { return kBindings; }

}  // namespace norvix::commands
