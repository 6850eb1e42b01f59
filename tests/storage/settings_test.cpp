// Settings rows of the application store, the models-library root and the
// one-time import of the legacy JSON files.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include "storage/app_store.h"
#include "storage/models_library.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using test::TempDir;
using test::write_file;

// Opens a store for tests that expect success. A failure is recorded and null returned, because
// gtest's ASSERT macros cannot be used in a function that returns a value; callers that could go
// on with null assert on it themselves.
std::shared_ptr<AppStore> open_ok(const std::filesystem::path& dir) {
  auto s = open_app_store(dir);
  // The error is read only when there is one; the streamed expression must also be valid for a
  // successful result.
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
  return s.ok() ? *s : nullptr;
}

TEST(StoreSettings, ListenInsertThenUpdateKeepsBackend) {
  TempDir dir;
  auto store = open_ok(dir.path());
  ASSERT_TRUE(store->set_openai_local_server_listen("127.0.0.1", 1234).ok());
  EXPECT_EQ(query_text(*store, "SELECT id || ',' || bind_host || ',' || port || ',' || "
                               "coalesce(inference_backend, 'NULL') FROM openai_local_server"),
            "1,127.0.0.1,1234,NULL");
  // The backend is set behind the setter's back. Replacing the row instead of updating its address
  // and port would lose it.
  exec_sql(*store, "UPDATE openai_local_server SET inference_backend = 'official'");
  ASSERT_TRUE(store->set_openai_local_server_listen("0.0.0.0", 8080).ok());
  EXPECT_EQ(query_text(*store, "SELECT bind_host || ',' || port || ',' || inference_backend FROM openai_local_server"),
            "0.0.0.0,8080,official");
  auto listen = store->load_openai_local_server_listen();
  ASSERT_TRUE(listen.ok());
  // The outer parentheses keep the macro from splitting its argument at the comma between the
  // template types. The two dereferences unwrap the result and then the optional row.
  EXPECT_EQ((**listen), (std::pair<std::string, std::uint16_t>("0.0.0.0", 8080)));
}

// Another process inserts the row between this one's statements: the write
// must still succeed and keep that process's backend.
TEST(StoreSettings, ListenRowInsertedMeanwhileByAnotherProcessIsUpdated) {
  TempDir dir;
  auto store = open_ok(dir.path());
  // A second store on the same directory has its own connection, so SQLite treats its writes like
  // those of another process.
  auto other = open_ok(dir.path());
  ASSERT_TRUE(store && other);
  // Passed through SQLite's untyped context pointer. The flag lets the rival insert happen once
  // and later proves that it happened.
  struct Race {
    AppStore* other;
    bool done = false;
  } race{other.get()};
  // Runs when a statement of `store` starts, before it takes any lock.
  auto on_statement = [](unsigned, void* ctx, void*, void* sql) -> int {
    auto* r = static_cast<Race*>(ctx);
    // For this trace event SQLite passes the statement's SQL text as the last argument.
    const std::string_view text(static_cast<const char*>(sql));
    // Only the INSERT on this table is of interest. By firing just before it runs, the hook puts
    // the row in place after any earlier look at the table, so a plain insert would hit the
    // existing id 1.
    if (!r->done && text.find("openai_local_server") != std::string_view::npos && text.starts_with("INSERT")) {
      r->done = true;
      exec_sql(*r->other, "INSERT INTO openai_local_server (id, bind_host, port, inference_backend) "
                          "VALUES (1, 'other', 1, 'official')");
    }
    return 0;
  };
  // The callback captures nothing so that it converts to a C function pointer. It keeps a pointer
  // to the local race object, so it is removed again right after the call under test.
  store->with_db([&](SqliteDb& db) { sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, on_statement, &race); });
  auto written = store->set_openai_local_server_listen("127.0.0.1", 1234);
  store->with_db([](SqliteDb& db) { sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr); });
  // Without this check the test would also pass if the setter's SQL changed and the hook never
  // fired.
  ASSERT_TRUE(race.done);
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(query_text(*store, "SELECT bind_host || ',' || port || ',' || inference_backend FROM openai_local_server"),
            "127.0.0.1,1234,official");
}

TEST(StoreSettings, ModelsLibraryRootBlankFallsBackToDefault) {
  test::TempHome home;
  TempDir dir;
  const auto default_root = home.home() / "Downloads" / "Norvix" / "models";
  auto store = open_ok(dir.path());
  EXPECT_FALSE(store->get_models_library_root().has_value());
  ASSERT_TRUE(store->set_models_library_root("   ").ok());
  EXPECT_FALSE(store->get_models_library_root().has_value());
  // The current root is moved away from the default first, so the check below passes only if
  // applying a blank setting really resets it.
  replace_models_library_root("/elsewhere");
  apply_models_library_root(*store);
  EXPECT_EQ(models_library_root(), default_root);

  // Blankness is the only thing whitespace decides: a root with other characters is stored and
  // applied exactly as given, spaces included.
  ASSERT_TRUE(store->set_models_library_root(" /my models ").ok());
  EXPECT_EQ(store->get_models_library_root(), " /my models ");
  apply_models_library_root(*store);
  EXPECT_EQ(models_library_root(), " /my models ");
}

TEST(StoreSettings, UiSettingsEmptyDocumentReadsAsNothing) {
  TempDir dir;
  auto store = open_ok(dir.path());
  struct Case {
    const char* stored;
    std::optional<std::string> expected;
  };
  // An empty object or blank text counts as no settings, whatever whitespace surrounds it. Any
  // other document comes back untrimmed.
  const Case cases[] = {{"{}", std::nullopt},
                        {"  {}\n", std::nullopt},
                        {"   ", std::nullopt},
                        {" {\"a\": 1} ", " {\"a\": 1} "}};
  for (const Case& c : cases) {
    // An ASSERT inside this lambda leaves only the lambda, not the test. The text is bound as a
    // parameter, so its quotes and newlines need no escaping.
    store->with_db([&](SqliteDb& db) {
      auto st = Statement::prepare(db, "UPDATE app_ui_settings SET settings_json = ?1", "t");
      ASSERT_TRUE(st.ok());
      ASSERT_TRUE(st->bind(1, std::string_view(c.stored), "t").ok());
      ASSERT_TRUE(st->run("t").ok());
    });
    auto got = store->load_app_ui_settings_json();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.expected) << c.stored;
  }
}

TEST(StoreSettings, ModelFamilyPrefersStoredMapping) {
  TempDir dir;
  auto store = open_ok(dir.path());
  exec_sql(*store, "INSERT INTO model_family_map VALUES ('org/qwen-x', 'glm', 0), ('blank', '  ', 0)");
  // The id is trimmed before the lookup, and the stored "glm" wins although the name itself
  // suggests "qwen".
  EXPECT_EQ(store->get_model_family("  org/qwen-x "), "glm");
  // With no stored row the family comes from the name, ignoring case.
  EXPECT_EQ(store->get_model_family("org/Qwen-y"), "qwen");
  // A stored family of spaces counts as no mapping, and the name "blank" matches no known family,
  // so the answer is "other".
  EXPECT_EQ(store->get_model_family("blank"), "other");
  EXPECT_EQ(store->get_model_family("   "), "other");
}

TEST(StoreSettings, PickFolderAnswersPathOrNull) {
  std::string seen_title;
  auto chosen = pick_models_library_folder([&](std::string_view title) {
    // The title is copied into a string because the view is only known to be valid during the
    // call.
    seen_title = title;
    return std::optional<std::string>("/picked/folder");
  });
  EXPECT_EQ(chosen, nlohmann::json("/picked/folder"));
  EXPECT_EQ(seen_title, "选择模型库存放文件夹");
  // A picker that returns no path gives JSON null, not an error.
  EXPECT_TRUE(pick_models_library_folder([](std::string_view) { return std::optional<std::string>(); }).is_null());
}

// Legacy key file: one key with its secret, one without.
constexpr const char* kLegacyKeys = R"({
  "with-secret": {"key_id": "with-secret", "key": "sk-0123456789abcdef0123456789abcdef", "name": "A",
    "permissions": ["inference", {"systemconfig": null}], "status": "active", "created_at": 10,
    "expires_at": null, "last_used": 11, "usage_count": 3, "rate_limit": 60, "allowed_models": ["m"],
    "quota_max_requests": null, "description": "d"},
  "no-secret": ["no-secret", null, "B", ["fullaccess"], {"suspended": null}, 20, null, null, 0, 5, [],
    7, null, null, 1, 2, null, null]
})";

TEST(StoreLegacyImport, KeysImportedWithHashOrRevokedAndBackupIsPrivate) {
  TempDir dir;
  write_file(dir / "api_keys.json", kLegacyKeys);
  auto store = open_ok(dir.path());
  ASSERT_TRUE(store);
  auto keys = store->load_api_keys();
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  const APIKey& a = keys->at("with-secret");
  // The file holds the secret itself; the import turns it into the hash under which the key is
  // stored.
  EXPECT_EQ(a.key_hash, hash_api_key("sk-0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(a.status, KeyStatus::Active);
  EXPECT_EQ(a.permissions, (std::vector<KeyPermission>{KeyPermission::Inference, KeyPermission::SystemConfig}));
  EXPECT_EQ(a.usage_count, 3u);
  const APIKey& b = keys->at("no-secret");
  // The file says suspended, but without a secret there is nothing to hash and no caller could
  // match the key, so it is imported as revoked with no hash.
  EXPECT_EQ(b.status, KeyStatus::Revoked);
  EXPECT_EQ(b.key_hash, "");
  // This entry is an array, read by position in the order of the serialised fields: the twelfth
  // value, 7, is quota_max_requests and the fifteenth, 1, is usage_input_tokens.
  EXPECT_EQ(b.quota_max_requests, 7u);
  EXPECT_EQ(b.usage_input_tokens, 1u);

  EXPECT_FALSE(std::filesystem::exists(dir / "api_keys.json"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "api_keys.json.bak").c_str(), &st), 0);
  // The backup is the old file under a new name and still contains a secret in plain text, so only
  // the owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM api_keys WHERE key_hash LIKE '%0123456789abcdef%'"), 0);
}

// A key written by another process after this one looked at the table (its
// own import of the same file, then a new key) survives: the count and the
// inserts share one write transaction.
TEST(StoreLegacyImport, KeyWrittenMeanwhileByAnotherProcessSurvives) {
  TempDir dir;
  // This open creates the schema and closes at once, before the legacy file exists. The later open
  // therefore has only the import left to do.
  open_ok(dir.path());
  write_file(dir / "api_keys.json", kLegacyKeys);
  AppStoreOptions options;
  // The hook stands in for the other process. It has to run before the import's write transaction
  // begins, as the rival insert could not get the write lock after that. Its own status is
  // returned, so a failed insert would make the open fail too.
  options.key_write_fault = [&](std::string_view) -> Status<> {
    auto other = open_raw(dir.path());
    return other.exec("INSERT INTO api_keys (key_id, key_hash, name, permissions_json, status, created_at, "
                      "usage_count, rate_limit, allowed_models_json) "
                      "VALUES ('made-meanwhile', 'h', 'n', '[]', 'active', 1, 0, 60, '[]')",
                      "other process");
  };
  auto store = open_app_store(dir.path(), options);
  ASSERT_TRUE(store.ok()) << store.error().message();
  // Finding one key in the table cancels the whole import: neither legacy key is added, and the
  // file keeps its name because nothing was taken from it.
  EXPECT_EQ(query_text(**store, "SELECT group_concat(key_id) FROM api_keys"), "made-meanwhile");
  EXPECT_TRUE(std::filesystem::exists(dir / "api_keys.json"));
}

TEST(StoreLegacyImport, FileLeftAloneWhenTableHasKeys) {
  TempDir dir;
  {
    auto store = open_ok(dir.path());
    APIKey k;
    k.key_id = "existing";
    ASSERT_TRUE(store->upsert_api_key(k).ok());
  }
  // The file appears only after the first store has closed, so the second open is the one that
  // meets both a filled table and a legacy file.
  write_file(dir / "api_keys.json", kLegacyKeys);
  auto store = open_ok(dir.path());
  EXPECT_TRUE(std::filesystem::exists(dir / "api_keys.json"));
  EXPECT_EQ(query_int(*store, "SELECT COUNT(*) FROM api_keys"), 1);
}

TEST(StoreLegacyImport, UnreadableFilesFailTheOpenAndKeepTheirName) {
  struct Case {
    const char* file;
    const char* content;
    const char* label;
  };
  // The cases are text that is not JSON, a key record without its required fields, and a port of
  // 70000, above the 16-bit limit of 65535. The label names the file to look at.
  const Case cases[] = {{"api_keys.json", "{not json", "parse api_keys.json: "},
                        {"api_keys.json", R"({"k": {"key_id": "k"}})", "parse api_keys.json: "},
                        {"openai_local_server.json", R"({"bind_host": "h", "port": 70000})",
                         "parse openai_local_server.json: "}};
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / c.file, c.content);
    auto store = open_app_store(dir.path());
    ASSERT_FALSE(store.ok()) << c.content;
    EXPECT_TRUE(store.error().message().starts_with(c.label)) << store.error().message();
    // The file is not renamed on failure, so its contents can be corrected and are read again on
    // the next open.
    EXPECT_TRUE(std::filesystem::exists(dir / c.file));
  }
}

TEST(StoreLegacyImport, LocalServerFilePortZeroBecomesOne) {
  // The same settings as an object and as an array in field order; an unknown member such as
  // "extra" is ignored.
  const char* forms[] = {R"({"bind_host": "0.0.0.0", "port": 0, "extra": true})", R"(["0.0.0.0", 0])"};
  for (const char* form : forms) {
    TempDir dir;
    write_file(dir / "openai_local_server.json", form);
    auto store = open_ok(dir.path());
    ASSERT_TRUE(store);
    // Port 0 is raised to 1 instead of being refused, unlike a port above the range. The file has
    // no backend, so that column stays NULL.
    EXPECT_EQ(query_text(*store, "SELECT bind_host || ',' || port || ',' || "
                                 "coalesce(inference_backend, 'NULL') FROM openai_local_server"),
              "0.0.0.0,1,NULL");
    EXPECT_TRUE(std::filesystem::exists(dir / "openai_local_server.json.bak"));
  }
}

TEST(StoreLegacyImport, BackupThatCannotBeWrittenStillOpens) {
  TempDir dir;
  write_file(dir / "openai_local_server.json", R"({"bind_host": "127.0.0.1", "port": 1234})");
  // A directory in the way makes the rename fail.
  std::filesystem::create_directories(dir / "openai_local_server.json.bak" / "x");
  auto store = open_ok(dir.path());
  ASSERT_TRUE(store);
  // The import counts even though the rename failed: the row is stored, the open succeeds and the
  // file stays under its old name.
  EXPECT_EQ(query_int(*store, "SELECT port FROM openai_local_server"), 1234);
  EXPECT_TRUE(std::filesystem::exists(dir / "openai_local_server.json"));
}

}  // namespace
}  // namespace norvix
