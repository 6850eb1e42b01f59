// Opening the application store: fresh databases, the migration ladder from
// older versions, failed steps and concurrent opens.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <sys/stat.h>

#include "storage/app_store.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using test::TempDir;

TEST(StoreSchema, FreshDirectoryOpensAtVersion10WithTablesAndSeedRows) {
  TempDir dir;
  // Neither "nested" nor "data" exists yet, so the open has to create the whole path.
  auto store = open_app_store(dir / "nested" / "data");
  ASSERT_TRUE(store.ok()) << store.error().message();
  auto& s = **store;
  EXPECT_EQ(query_int(s, "PRAGMA user_version"), 10);
  EXPECT_EQ(query_text(s, "PRAGMA journal_mode"), "wal");

  // The sets are compared for equality, so a new table in the ladder must be added here too; an
  // extra one fails just like a missing one.
  const std::set<std::string> expected{
      "api_keys",           "openai_local_server", "mlx_model_profile",      "app_preferences",
      "app_ui_settings",    "chat_sessions",       "chat_messages",          "openai_model_alias",
      "usage_analytics_totals", "usage_analytics_turn", "model_family_map", "autonomy_event",
      "upgrade_state",      "lkg_snapshot",        "upgrade_event",          "upgrade_safety_config",
      "api_key_changes"};
  EXPECT_EQ(table_names(s), expected);

  // In SQL, joining NULL with || makes the whole result NULL, so the unset root is turned into a
  // word first.
  EXPECT_EQ(query_text(s, "SELECT id || ',' || onboarding_completed || ',' || "
                          "coalesce(models_library_root, 'NULL') FROM app_preferences"),
            "1,0,NULL");
  EXPECT_EQ(query_text(s, "SELECT id || ',' || settings_json FROM app_ui_settings"), "1,{}");
  EXPECT_EQ(query_text(s, "SELECT id || ',' || total_requests || ',' || total_errors || ',' || "
                          "total_prompt_tokens_est || ',' || total_completion_tokens_est FROM usage_analytics_totals"),
            "1,0,0,0,0");
  EXPECT_EQ(query_text(s, "SELECT enabled || ',' || check_interval_secs || ',' || rollout_window_secs || ',' || "
                          "p95_regress_ratio || ',' || error_rate_abs || ',' || error_rate_delta || ',' || "
                          "ttft_regress_ratio || ',' || oom_streak || ',' || queue_timeout_streak "
                          "FROM upgrade_safety_config WHERE id = 1"),
            "1,3600,600,0.15,0.02,0.01,0.2,3,3");
  EXPECT_TRUE(column_names(s, "autonomy_event").contains("upgrade_id"));
  EXPECT_EQ(query_int(s, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_autonomy_event_upgrade'"), 1);
  // The tests below expect the same 18 columns after an upgrade, so a step that adds a column to
  // api_keys changes all of these counts.
  EXPECT_EQ(column_names(s, "api_keys").size(), 18u);
}

// The data directory holds key hashes and reply previews: owner only.
TEST(StoreSchema, DataDirectoryAndDatabaseFilesAreOwnerOnly) {
  TempDir dir;
  const auto data = dir / "nested" / "data";
  auto store = open_app_store(data);
  ASSERT_TRUE(store.ok());
  // A write makes sure the -wal and -shm files exist when their modes are read. The store must
  // stay open until then, since SQLite normally removes both when the last connection closes.
  exec_sql(**store, "INSERT INTO model_family_map (model_id, model_family, updated_at_ms) VALUES ('m', 'f', 1)");
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray special bit
  // fails the comparison as well.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(data), 0700u);
  // The WAL holds committed rows until a checkpoint copies them to the main file, so it needs the
  // same mode as the database.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(mode(data / (std::string(kAppStoreFileName) + suffix)), 0600u) << suffix;
  }
}

TEST(StoreSchema, SecondOpenChangesNothing) {
  TempDir dir;
  {
    auto first = open_app_store(dir.path());
    ASSERT_TRUE(first.ok());
    // These values differ from the seed row's 0 and NULL, so an open that wrote the seed row again
    // would be noticed.
    exec_sql(**first, "UPDATE app_preferences SET onboarding_completed = 1, models_library_root = '/m'");
  }
  auto again = open_app_store(dir.path());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(query_text(**again, "SELECT onboarding_completed || models_library_root FROM app_preferences"), "1/m");
  EXPECT_EQ(query_int(**again, "SELECT COUNT(*) FROM upgrade_safety_config"), 1);
}

// Fixture databases are built by running the ladder's own steps up to a version.
struct OldVersionCase {
  // The schema version the fixture stops at before its key is inserted.
  int version;
  // The onboarding_completed value expected once the upgrade is done: 1 when starting from version
  // 2, 0 when starting from version 5.
  int onboarding_after;
};

class StoreFromOldVersion : public ::testing::TestWithParam<OldVersionCase> {};

// The key goes in while the table still has its old shape, so every column added later must give
// existing rows a usable value. Loading through the store then shows that the current reader
// accepts such a row.
TEST_P(StoreFromOldVersion, MigratesToVersion10KeepingData) {
  TempDir dir;
  {
    auto db = open_raw(dir.path());
    ASSERT_TRUE(migrate_schema(db, 0, GetParam().version).ok());
    // Only columns that exist at the oldest tested version may be named here, as the same
    // statement runs for each parameter.
    ASSERT_TRUE(db.exec("INSERT INTO api_keys (key_id, key_hash, name, permissions_json, status, created_at, "
                        "usage_count, rate_limit, allowed_models_json) "
                        "VALUES ('k1', 'h', 'old key', '[\"inference\"]', 'active', 5, 7, 60, '[]')",
                        "seed")
                    .ok());
  }
  auto store = open_app_store(dir.path());
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_EQ(query_int(**store, "PRAGMA user_version"), 10);
  EXPECT_EQ(query_int(**store, "SELECT onboarding_completed FROM app_preferences"), GetParam().onboarding_after);
  EXPECT_TRUE(column_names(**store, "autonomy_event").contains("upgrade_id"));
  EXPECT_TRUE(column_names(**store, "openai_local_server").contains("inference_backend"));

  auto keys = (*store)->load_api_keys();
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  ASSERT_EQ(keys->size(), 1u);
  const APIKey& k = keys->at("k1");
  // The old count of 7 is kept, while columns the insert did not name read as zero for usage and
  // as no limit for quotas.
  EXPECT_EQ(k.usage_count, 7u);
  EXPECT_EQ(k.usage_input_tokens, 0u);
  EXPECT_FALSE(k.quota_max_input_tokens.has_value());
}

INSTANTIATE_TEST_SUITE_P(Ladder, StoreFromOldVersion,
                         ::testing::Values(OldVersionCase{2, 1}, OldVersionCase{5, 0}));

TEST(StoreSchema, StepFailingHalfWayRollsBackAndNextOpenMigrates) {
  TempDir dir;
  {
    auto db = open_raw(dir.path());
    ASSERT_TRUE(migrate_schema(db, 0, 5).ok());
  }
  // Step 6 adds five columns; it fails after running them.
  AppStoreOptions failing;
  // The hook is asked about each step by number; returning an error makes that step fail, and an
  // empty status lets the ladder go on.
  failing.migration_fault = [](int step) -> Status<> {
    if (step == 6) return Err{AppError::internal("injected")};
    return {};
  };
  auto broken = open_app_store(dir.path(), failing);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "injected");
  {
    // A raw connection reads the version without running the ladder, which open_app_store would
    // do. Version 5 shows that the failed step did not record itself.
    auto db = open_raw(dir.path());
    EXPECT_EQ(*read_user_version(db), 5);
  }
  auto store = open_app_store(dir.path());
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_EQ(query_int(**store, "PRAGMA user_version"), 10);
  // The full column count shows that step 6 ran again to its end and did not trip over its first
  // attempt.
  EXPECT_EQ(column_names(**store, "api_keys").size(), 18u);
}

// An error from a step starts with the step's version and purpose, followed by the database's own
// text, so a failed open can be traced to one statement.
TEST(StoreSchema, StepFailureCarriesItsLabel) {
  TempDir dir;
  {
    auto db = open_raw(dir.path());
    ASSERT_TRUE(migrate_schema(db, 0, 6).ok());
    // A view in place of the table that step 7 alters makes that step fail.
    ASSERT_TRUE(db.exec("DROP TABLE openai_local_server; "
                        "CREATE VIEW openai_local_server AS SELECT 1 AS id, 'h' AS bind_host, 1 AS port",
                        "seed")
                    .ok());
  }
  auto store = open_app_store(dir.path());
  ASSERT_FALSE(store.ok());
  EXPECT_TRUE(store.error().message().starts_with("migrate schema v7 openai_local_server inference_backend: "))
      << store.error().message();
  auto db = open_raw(dir.path());
  // Step 7 failed, so the version stays at the last completed step, 6.
  EXPECT_EQ(*read_user_version(db), 6);
}

// A build that ran the ladder without transactions could stop inside step 6
// or 7 with some of the step's columns added and the version unchanged; a
// complete schema whose version reads 0 runs the whole ladder again.
TEST(StoreSchema, HalfAppliedColumnStepsCompleteOnOpen) {
  struct Case {
    int version;
    const char* already_done;
  };
  // SQLite rejects adding a column that already exists, so a step must skip the ones it finds. The
  // first case has two of step 6's five columns; the last has everything in place and repeats all
  // steps from 0.
  const Case cases[] = {
      {5, "ALTER TABLE api_keys ADD COLUMN updated_at INTEGER; "
          "ALTER TABLE api_keys ADD COLUMN quota_max_input_tokens INTEGER"},
      {6, "ALTER TABLE openai_local_server ADD COLUMN inference_backend TEXT"},
      {10, "PRAGMA user_version = 0"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    {
      auto db = open_raw(dir.path());
      ASSERT_TRUE(migrate_schema(db, 0, c.version).ok());
      ASSERT_TRUE(db.exec(c.already_done, "seed").ok());
    }
    auto store = open_app_store(dir.path());
    ASSERT_TRUE(store.ok()) << c.version << ": " << store.error().message();
    EXPECT_EQ(query_int(**store, "PRAGMA user_version"), 10);
    // Whichever columns were there beforehand, the result must have the same 18 as a fresh
    // database.
    EXPECT_EQ(column_names(**store, "api_keys").size(), 18u);
    EXPECT_TRUE(column_names(**store, "openai_local_server").contains("inference_backend"));
  }
}

// A version the ladder does not know is refused before anything is written.
TEST(StoreSchema, UnknownVersionsAreRefusedWithoutWriting) {
  struct Case {
    int version;
    const char* message;
  };
  // 11 is the first version past the ladder's end at 10, and 999 is far beyond it. A negative
  // version gets its own message, since it is not a newer one.
  const Case cases[] = {{11, "made by a newer version"}, {999, "made by a newer version"}, {-1, "unknown version -1"}};
  for (const Case& c : cases) {
    TempDir dir;
    {
      // The store is closed at the end of this block so that SQLite moves the WAL into the main
      // file. The new version number is then part of the bytes read below.
      auto store = open_app_store(dir.path());
      ASSERT_TRUE(store.ok());
      exec_sql(**store, "PRAGMA user_version = " + std::to_string(c.version));
    }
    const auto before = test::read_file(dir / kAppStoreFileName);
    auto refused = open_app_store(dir.path());
    ASSERT_FALSE(refused.ok()) << c.version;
    EXPECT_NE(refused.error().message().find(c.message), std::string::npos) << refused.error().message();
    // Comparing the whole file catches any write, even one that would leave the version alone; the
    // missing -wal file shows that no change was parked there either.
    EXPECT_EQ(test::read_file(dir / kAppStoreFileName), before);
    EXPECT_FALSE(std::filesystem::exists(dir / (std::string(kAppStoreFileName) + "-wal")));
  }
}

TEST(StoreSchema, ConcurrentOpensOfAFreshFileBothSucceed) {
  TempDir dir;
  // The slots exist before the threads start and each thread writes only its own, so no lock is
  // needed. The index is captured by value because the loop goes on changing it.
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto s = open_app_store(dir.path());
      if (!s.ok()) errors[i] = s.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto store = open_app_store(dir.path());
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(query_int(**store, "PRAGMA user_version"), 10);
  // Racing opens must leave the same value as a single fresh open. A thread that arrives halfway
  // must not treat the database as an old one and mark onboarding as done.
  EXPECT_EQ(query_int(**store, "SELECT onboarding_completed FROM app_preferences"), 0);
}

TEST(StoreSchema, UnopenableDataDirReportsLabel) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so creating the directory fails
  // whatever rights the test runs with.
  test::write_file(dir / "file", "x");
  auto store = open_app_store(dir / "file" / "sub");
  ASSERT_FALSE(store.ok());
  EXPECT_TRUE(store.error().message().starts_with("create data_dir: ")) << store.error().message();
}

}  // namespace
}  // namespace norvix
