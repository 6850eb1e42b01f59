// The start-up restore tasks against a real application store: the saved
// listen address with its repairs, the API keys, and the upgrade states.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "app/app_log_capture.h"
#include "app/startup_restore.h"
#include "auth/auth_manager.h"
#include "inference/upgrade_registry.h"
#include "remote/remote_access.h"
#include "server/local_server_control.h"
#include "storage/app_store.h"
#include "storage/upgrade_rows.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

// A failed statement ends this helper but not the test that called it.
void exec(AppStore& store, const std::string& sql) {
  auto done = store.with_db([&](SqliteDb& db) { return db.exec(sql, "test"); });
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

class StartupRestore : public ::testing::Test {
 protected:
  // The store is opened here and not in a constructor because ASSERT needs a function returning
  // void. The log capture already runs by then, so tests that count lines empty it first.
  void SetUp() override {
    auto opened = open_app_store(dir_.path());
    ASSERT_TRUE(opened) << opened.error().to_string();
    store_ = *opened;
  }

  test::TempDir dir_;
  std::shared_ptr<AppStore> store_;
  test::AppLogCapture log_;
};

// Two kinds of bad row are told apart. A readable row is repaired field by field without a log
// line, while a row that cannot be read is dropped whole, replaced by the defaults and logged
// once.
TEST_F(StartupRestore, ListenAddressIsRepairedOrDefaulted) {
  struct Case {
    const char* name;
    // Pasted into the INSERT as SQL text, so a case can store a port of the wrong type. The test
    // relies on SQLite keeping 'abc' in the port column.
    std::optional<std::string> row;  // VALUES of the row; none: the table is empty
    std::string host;
    std::uint16_t port;
    bool read_error;
  };
  const Case cases[] = {
      {"empty table", std::nullopt, "127.0.0.1", 1234, false},
      {"kept as stored", "'0.0.0.0', 65535", "0.0.0.0", 65535, false},
      {"port 0 is raised", "'127.0.0.1', 0", "127.0.0.1", 1, false},
      {"negative port is raised", "'127.0.0.1', -7", "127.0.0.1", 1, false},
      {"port above the range", "'0.0.0.0', 70000", "127.0.0.1", 1234, true},
      {"port that is no number", "'0.0.0.0', 'abc'", "127.0.0.1", 1234, true},
      {"foreign host", "'192.168.1.5', 8080", "127.0.0.1", 8080, false},
      {"localhost", "' localhost ', 8081", "127.0.0.1", 8081, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(*store_, "DELETE FROM openai_local_server");
    if (c.row) exec(*store_, "INSERT INTO openai_local_server (id, bind_host, port) VALUES (1, " + *c.row + ")");
    (void)log_.take();

    // New objects for each case, so an address restored earlier cannot pass for the result of this
    // one.
    auto auth = std::make_shared<AuthManager>(store_);
    LocalServerState local(auth, store_, ServerStarter{});
    restore_servers_on_startup(*auth, local, *store_);

    const auto status = local.status();
    // Restoring sets the address and must not start the server, even when the saved row is valid.
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.bind_host, c.host);
    EXPECT_EQ(status.port, c.port);
    const auto lines = log_.take();
    const auto problems = test::AppLogCapture::problems(lines);
    if (c.read_error) {
      // The single problem has to be the store's own error, so the restore step may not log the
      // same failure again.
      ASSERT_EQ(problems.size(), 1u);
      const auto errors = test::AppLogCapture::of_target(lines, "tarvel::storage::app_store");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0]["level"], "ERROR");
      EXPECT_EQ(errors[0]["fields"]["message"].get<std::string>().rfind("读取 openai_local_server 失败: ", 0), 0u)
          << errors[0];
    } else {
      EXPECT_TRUE(problems.empty()) << problems.front();
    }
  }
}

TEST_F(StartupRestore, KeysAreLoadedBesideTheAddress) {
  // Declared outside the block because its secret is needed to verify the restored key. The writer
  // is shut down and destroyed first, so the second manager can have the key only from the store.
  GeneratedKey generated;
  {
    AuthManager writer(store_);
    ASSERT_TRUE(writer.load_key_state());
    GenerateKeyParams params;
    params.name = "ci";
    params.permissions = {KeyPermission::Inference};
    auto made = writer.generate_key(params);
    ASSERT_TRUE(made) << made.error().to_string();
    generated = *made;
    writer.shutdown();
  }
  exec(*store_, "INSERT INTO openai_local_server (id, bind_host, port) VALUES (1, '0.0.0.0', 4321)");

  auto auth = std::make_shared<AuthManager>(store_);
  LocalServerState local(auth, store_, ServerStarter{});
  restore_servers_on_startup(*auth, local, *store_);

  const auto keys = auth->list_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key_id, generated.key_id);
  EXPECT_TRUE(auth->verify_key(generated.secret, KeyPermission::Inference).ok());
  EXPECT_EQ(local.status().port, 4321);
  EXPECT_TRUE(test::AppLogCapture::problems(log_.take()).empty());
}

TEST_F(StartupRestore, UnreadableKeysAreLoggedAndTheAddressIsStillRestored) {
  // Without its table the key read fails. The address is restored by a separate step that must run
  // regardless, or a damaged key table would also cost the saved port.
  exec(*store_, "DROP TABLE api_keys");
  exec(*store_, "INSERT INTO openai_local_server (id, bind_host, port) VALUES (1, '0.0.0.0', 4322)");

  auto auth = std::make_shared<AuthManager>(store_);
  LocalServerState local(auth, store_, ServerStarter{});
  restore_servers_on_startup(*auth, local, *store_);

  EXPECT_TRUE(auth->list_keys().empty());
  EXPECT_EQ(local.status().bind_host, "0.0.0.0");
  EXPECT_EQ(local.status().port, 4322);
  const auto lines = log_.take();
  const auto errors = test::AppLogCapture::of_target(lines, "vesm");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["level"], "ERROR");
  EXPECT_EQ(errors[0]["fields"]["message"].get<std::string>().rfind("加载 API Keys 失败: ", 0), 0u) << errors[0];
}

TEST_F(StartupRestore, RemoteAccessConfigurationIsWhatTheSavedFileHolds) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    RemoteAccessConfig expected;
    bool warned;
  };
  // Malformed text yields the full defaults with a warning. A wrongly typed key falls back alone:
  // "yes" for useStaging gives true, the rest is kept, and a warning is logged. A missing key also
  // takes its default, but silently.
  const Case cases[] = {
      {"no file", std::nullopt, RemoteAccessConfig{}, false},
      {"saved",
       R"({"domain":"api.example.org","acmeEmail":"ops@example.org","useStaging":false,"autoRenew":false,"httpsPort":9443,"enabled":true})",
       RemoteAccessConfig{"api.example.org", "ops@example.org", false, false, 9443, true}, false},
      {"malformed", "{\"domain\": ", RemoteAccessConfig{}, true},
      {"a key of the wrong type keeps the others",
       R"({"domain":"a","acmeEmail":"b","useStaging":"yes","autoRenew":false,"httpsPort":9443,"enabled":true})",
       RemoteAccessConfig{"a", "b", true, false, 9443, true}, true},
      {"a missing key takes its default alone",
       R"({"domain":"api.example.org","acmeEmail":"ops@example.org","useStaging":false,"autoRenew":false,"httpsPort":9443})",
       RemoteAccessConfig{"api.example.org", "ops@example.org", false, false, 9443, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case, so "no file" cannot find the file of another case.
    test::TempDir data;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the restore reads it.
    if (c.file) std::ofstream(remote_access_config_path(data.path())) << *c.file;
    auto auth = std::make_shared<AuthManager>(store_);
    LocalServerState local(auth, store_, ServerStarter{});
    RemoteAccessState remote(data.path(), ServerHandles{}, RemoteAccessDeps{});
    (void)log_.take();
    restore_servers_on_startup(*auth, local, *store_, &remote);
    EXPECT_EQ(remote.config(), c.expected);
    const auto warnings = test::AppLogCapture::of_target(log_.take(), "tarvel::commands::remote_access");
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warnings[0]["level"], "WARN");
      EXPECT_EQ(warnings[0]["fields"]["message"].get<std::string>().rfind("读取远程访问配置失败: ", 0), 0u);
    }
  }
}

// The upgrade id, the stage and the empty summary are fixed, so two calls with equal arguments
// compare equal. The tests use that to build the stored row and the expected entry alike.
UpgradeStateRecord state_row(std::string family, std::string status, std::uint64_t at) {
  return UpgradeStateRecord{"upg_" + std::string(32, 'a'), std::move(family), std::move(status), "detector",
                            std::nullopt, at};
}

TEST_F(StartupRestore, UpgradeStatesReplaceRegistryEntries) {
  ASSERT_TRUE(upsert_upgrade_state_row(*store_, state_row("qwen", "STABLE", 20)));
  ASSERT_TRUE(upsert_upgrade_state_row(*store_, state_row("llama", "SAFE_MODE", 10)));
  // Written as raw SQL because the record's time is unsigned and cannot carry -5. The restored
  // entry must show 0, not a huge wrapped number.
  exec(*store_,
       "INSERT INTO upgrade_state (model_family, upgrade_id, status, stage, error_summary, updated_at_ms) "
       "VALUES ('gemma', 'upg_b', 'CANARY_FAILED', 'canary', 'p95 regressed', -5)");

  // The registry gets no store of its own, so its entries can come only from the two inserts below
  // and from the restore.
  UpgradeStateRegistry registry([] { return std::shared_ptr<AppStore>(); });
  registry.insert_restored(state_row("qwen", "IDLE", 1));
  registry.insert_restored(state_row("mistral", "IDLE", 1));
  // Counts the rows restored, not the entries held: qwen is replaced, llama and gemma are added,
  // and mistral makes a fourth entry.
  EXPECT_EQ(restore_upgrade_states(store_, registry), 3u);

  EXPECT_EQ(registry.read("qwen"), state_row("qwen", "STABLE", 20));
  EXPECT_EQ(registry.read("llama"), state_row("llama", "SAFE_MODE", 10));
  EXPECT_EQ(registry.read("gemma"),
            (UpgradeStateRecord{"upg_b", "gemma", "CANARY_FAILED", "canary", "p95 regressed", 0}));
  EXPECT_EQ(registry.read("mistral"), state_row("mistral", "IDLE", 1));  // not stored: left alone
}

TEST_F(StartupRestore, UnreadableUpgradeStatesRestoreNothingSilently) {
  // A table whose second row has no status: the read fails part-way.
  exec(*store_, "DROP TABLE upgrade_state");
  // The new table has no constraints, which is what allows a row with a NULL status.
  exec(*store_, "CREATE TABLE upgrade_state (model_family TEXT, upgrade_id TEXT, status TEXT, stage TEXT, "
                "error_summary TEXT, updated_at_ms INTEGER)");
  exec(*store_, "INSERT INTO upgrade_state VALUES ('qwen', 'upg_c', 'STABLE', 'x', NULL, 5), "
                "('llama', 'upg_d', NULL, 'x', NULL, 4)");
  (void)log_.take();

  UpgradeStateRegistry registry([] { return std::shared_ptr<AppStore>(); });
  // The result is 0 and not 1: rows enter the registry only once the whole read has succeeded.
  EXPECT_EQ(restore_upgrade_states(store_, registry), 0u);
  EXPECT_EQ(registry.read("qwen"), std::nullopt);  // the readable row is dropped with the rest
  // A null store is accepted and counts as nothing to restore.
  EXPECT_EQ(restore_upgrade_states(nullptr, registry), 0u);
  EXPECT_TRUE(log_.take().empty());
}

}  // namespace
}  // namespace norvix
