// The api_keys table through AppStore: round trips, bad rows, row-level
// operations and two connections sharing one file.
#include <gtest/gtest.h>

#include "storage/app_store.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using test::TempDir;

// Builds a key with nearly every field set, mostly to different numbers, so that two columns
// swapped in a statement show up in a comparison. The hash is derived from the id, which lets a
// test name the current secret's hash again by calling full_key() with the same id.
APIKey full_key(const std::string& id) {
  APIKey k;
  k.key_id = id;
  k.key_hash = hash_api_key("sk-" + id);
  k.name = "name " + id;
  // Inference stands here twice on purpose: the list has to come back as written, neither sorted
  // nor with duplicates removed.
  k.permissions = {KeyPermission::Inference, KeyPermission::SystemConfig, KeyPermission::Inference};
  k.status = KeyStatus::Suspended;
  k.created_at = 1700000000;
  k.expires_at = 1800000000;
  k.last_used = 1700000100;
  k.usage_count = 12;
  // The largest 32-bit unsigned value would come back changed if the column were read as a signed
  // 32-bit number.
  k.rate_limit = UINT32_MAX;
  k.allowed_models = {"m1", "m2"};
  k.quota_max_requests = 100;
  k.quota_max_input_tokens = 2000;
  // One quota is left absent so that the full key also covers a null column.
  k.quota_max_output_tokens = std::nullopt;
  k.usage_input_tokens = 5;
  k.usage_output_tokens = 6;
  k.updated_at = 1700000200;
  k.description = "desc";
  return k;
}

// Gives each test an empty store in a directory of its own.
class ApiKeyRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_app_store(dir_.path());
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = *s;
  }
  // Declared before store_, so the test's hold on the store is released before the directory is
  // removed.
  TempDir dir_;
  std::shared_ptr<AppStore> store_;
};

TEST_F(ApiKeyRows, ReplaceAllAndLoadRoundTripEveryField) {
  // Only id, hash and name are set. The other fields keep their defaults, so this row checks that
  // absent optional values do not come back as zero or empty text.
  APIKey minimal;
  minimal.key_id = "b";
  minimal.key_hash = "h";
  minimal.name = "min";
  ASSERT_TRUE(store_->replace_all_api_keys({{"a", full_key("a")}, {"b", minimal}}).ok());
  auto keys = store_->load_api_keys();
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(keys->at("a"), full_key("a"));
  EXPECT_EQ(keys->at("b"), minimal);

  // An empty map is a valid replacement and clears the table.
  ASSERT_TRUE(store_->replace_all_api_keys({}).ok());
  EXPECT_EQ(query_int(*store_, "SELECT COUNT(*) FROM api_keys"), 0);
}

TEST_F(ApiKeyRows, SecretIsNeverStored) {
  APIKey k = full_key("a");
  k.key = "sk-plain-secret-value";
  ASSERT_TRUE(store_->replace_all_api_keys({{"a", k}}).ok());
  // Both ways of writing a row, replacing the table and upserting one key, are tried with the
  // secret present in the object.
  ASSERT_TRUE(store_->upsert_api_key(k).ok());
  auto loaded = store_->load_api_key("a");
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_FALSE((*loaded)->key.has_value());
  // The test gives up its store before reading the files. The loop then looks at each entry in the
  // directory, not just the main database, so a secret left in a journal would be found too.
  store_.reset();
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(test::read_file(entry.path()).find("sk-plain-secret-value"), std::string::npos) << entry.path();
  }
}

TEST_F(ApiKeyRows, CountersAboveSignedRangeAreStoredSaturated) {
  // SQLite integers are signed 64-bit. UINT64_MAX, 18446744073709551615, does not fit and is
  // stored as INT64_MAX, 9223372036854775807, where a plain cast would have stored -1.
  APIKey k = full_key("a");
  k.usage_count = UINT64_MAX;
  k.usage_input_tokens = UINT64_MAX;
  k.quota_max_requests = UINT64_MAX;
  ASSERT_TRUE(store_->upsert_api_key(k).ok());
  EXPECT_EQ(query_int(*store_, "SELECT usage_count FROM api_keys"), INT64_MAX);
  EXPECT_EQ(query_int(*store_, "SELECT usage_input_tokens FROM api_keys"), INT64_MAX);
  EXPECT_EQ(query_int(*store_, "SELECT quota_max_requests FROM api_keys"), INT64_MAX);
  // Adding to a saturated counter stays at the maximum.
  ASSERT_TRUE(store_->add_api_key_usage("a", {k.key_hash, 5, 5, 5, std::nullopt}).ok());
  EXPECT_EQ(query_int(*store_, "SELECT usage_count FROM api_keys"), INT64_MAX);
  // Saturation applies to each counter alone: the output tokens were 6, and adding 5 gives an
  // ordinary 11.
  EXPECT_EQ(query_int(*store_, "SELECT usage_output_tokens FROM api_keys"), 11);
  // Read back, a saturated counter is still saturated: nothing added later can
  // make it smaller than the maximum or wrap it.
  auto rows = store_->load_api_keys();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->count("a"), 1u);
  // Loading turns a stored INT64_MAX back into UINT64_MAX, so the limit survives a round trip, and
  // a quota written as UINT64_MAX does not shrink to half its value.
  EXPECT_EQ(rows->at("a").usage_count, UINT64_MAX);
  EXPECT_EQ(rows->at("a").quota_max_requests, UINT64_MAX);
}

// One way to damage a row: `update` is the SET part of an UPDATE statement, and `expected_error`
// is how the resulting message has to begin.
struct BadRowCase {
  const char* name;
  const char* update;
  const char* expected_error;
};

class ApiKeyBadRow : public ApiKeyRows, public ::testing::WithParamInterface<BadRowCase> {};

// Only row "z" is damaged while "a" stays good, and still the load returns no keys at all. The
// reader in the next test treats the same damage differently.
TEST_P(ApiKeyBadRow, FailsTheWholeLoadWithItsLabel) {
  ASSERT_TRUE(store_->replace_all_api_keys({{"a", full_key("a")}, {"z", full_key("z")}}).ok());
  exec_sql(*store_, std::string("UPDATE api_keys SET ") + GetParam().update + " WHERE key_id = 'z'");
  auto keys = store_->load_api_keys();
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().kind(), AppError::Kind::Internal);
  // Only the beginning is compared, since what follows the label may be the text of a parser or of
  // the database.
  EXPECT_TRUE(keys.error().message().starts_with(GetParam().expected_error)) << keys.error().message();
}

TEST_P(ApiKeyBadRow, TheKeyReaderLeavesItOutWithItsLabel) {
  ASSERT_TRUE(store_->replace_all_api_keys({{"a", full_key("a")}, {"z", full_key("z")}}).ok());
  exec_sql(*store_, std::string("UPDATE api_keys SET ") + GetParam().update + " WHERE key_id = 'z'");
  auto reader = store_->open_reader();
  ASSERT_TRUE(reader.ok());
  auto all = reader->read_api_keys();
  ASSERT_TRUE(all.ok()) << all.error().message();
  // The reader sorts rows into two maps: good ones in `keys`, and unreadable ones in `damaged`,
  // under their id with the error text. One bad row therefore does not hide the others.
  EXPECT_EQ(all->keys.size(), 1u);
  EXPECT_TRUE(all->keys.contains("a"));
  ASSERT_EQ(all->damaged.size(), 1u);
  EXPECT_TRUE(all->damaged.at("z").starts_with(GetParam().expected_error)) << all->damaged.at("z");
  auto one = reader->read_api_key("z");
  ASSERT_TRUE(one.ok());
  // For a single damaged row the call itself succeeds, with no key but with the damage text. That
  // is how a caller can tell damage from a failed read.
  EXPECT_FALSE(one->key.has_value());
  EXPECT_EQ(one->damage, all->damaged.at("z"));
}

// The cases cover an unknown status, an unknown permission, JSON of the wrong shape, and text in
// number columns. The first three messages name the row, the last two begin with a column label
// only. The lambda turns each case's name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Rows, ApiKeyBadRow,
    ::testing::Values(BadRowCase{"status", "status = 'paused'", "key_id=z: unknown key status: paused"},
                      BadRowCase{"perm", "permissions_json = '[\"FullAccess\"]'", "api_keys.permissions_json key_id=z: "},
                      BadRowCase{"models", "allowed_models_json = '{}'", "api_keys.allowed_models key_id=z: "},
                      BadRowCase{"type", "created_at = 'yesterday'", "created_at: "},
                      BadRowCase{"quota", "quota_max_requests = 'lots'", "quota: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiKeyRows, NegativeStoredUsageReadsAsZero) {
  ASSERT_TRUE(store_->upsert_api_key(full_key("a")).ok());
  // A plain conversion of -5 to unsigned would give 18446744073709551611 and make the key look far
  // over any quota, so negative counters are read as 0.
  exec_sql(*store_, "UPDATE api_keys SET usage_input_tokens = -5, usage_count = -1");
  auto keys = store_->load_api_keys();
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->at("a").usage_input_tokens, 0u);
  EXPECT_EQ(keys->at("a").usage_count, 0u);
}

TEST_F(ApiKeyRows, FailedReplaceLeavesTableAsItWas) {
  ASSERT_TRUE(store_->replace_all_api_keys({{"a", full_key("a")}}).ok());
  // The trigger makes the database refuse one particular row, which produces a failure in the
  // middle of the replacement.
  exec_sql(*store_, "CREATE TRIGGER boom BEFORE INSERT ON api_keys WHEN NEW.name = 'boom' "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  APIKey bad = full_key("b");
  bad.name = "boom";
  auto r = store_->replace_all_api_keys({{"b", bad}, {"c", full_key("c")}});
  ASSERT_FALSE(r.ok());
  // The message is the store's label followed by the text the trigger raised.
  EXPECT_EQ(r.error().message(), "insert api_key: refused");
  auto keys = store_->load_api_keys();
  ASSERT_TRUE(keys.ok());
  // Neither the removal of "a" nor the insertion of "c" may remain: the replacement takes effect
  // as a whole or not at all.
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_TRUE(keys->contains("a"));
}

TEST_F(ApiKeyRows, RowLevelOperationsTouchOneRow) {
  ASSERT_TRUE(store_->upsert_api_key(full_key("a")).ok());
  ASSERT_TRUE(store_->upsert_api_key(full_key("b")).ok());
  APIKey renamed = full_key("a");
  renamed.name = "renamed";
  // A second upsert under the same id overwrites the row and does not add another.
  ASSERT_TRUE(store_->upsert_api_key(renamed).ok());
  const std::string hash_a = renamed.key_hash;

  auto status = store_->set_api_key_status("b", KeyStatus::Revoked);
  ASSERT_TRUE(status.ok());
  // The boolean says whether a row was found. An unknown id is a successful call that answers
  // false, not an error.
  EXPECT_TRUE(*status);
  EXPECT_FALSE(*store_->set_api_key_status("nope", KeyStatus::Revoked));

  // The numbers are requests, input tokens and output tokens, and are added to what the row holds:
  // 12 + 2 = 14, 5 + 30 = 35 and 6 + 40 = 46, as checked below.
  auto added = store_->add_api_key_usage("a", {hash_a, 2, 30, 40, 1700009999});
  ASSERT_TRUE(added.ok());
  EXPECT_TRUE(*added);
  EXPECT_FALSE(*store_->add_api_key_usage("nope", {hash_a, 1, 0, 0, std::nullopt}));
  // Usage counted under another secret (the row was rotated since) is not added.
  EXPECT_FALSE(*store_->add_api_key_usage("a", {"other-secret-hash", 9, 9, 9, 1800000000}));
  // An older last_used never replaces a newer one.
  ASSERT_TRUE(store_->add_api_key_usage("a", {hash_a, 0, 0, 0, 1}).ok());

  auto keys = store_->load_api_keys();
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->at("a").name, "renamed");
  EXPECT_EQ(keys->at("a").usage_count, 14u);
  EXPECT_EQ(keys->at("a").usage_input_tokens, 35u);
  EXPECT_EQ(keys->at("a").usage_output_tokens, 46u);
  // The later call with a last_used of 1 was accepted but did not move the time back.
  EXPECT_EQ(keys->at("a").last_used, 1700009999);
  EXPECT_EQ(keys->at("b").status, KeyStatus::Revoked);

  auto removed = store_->delete_api_key("b");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(*store_->delete_api_key("b"));
  EXPECT_EQ(query_int(*store_, "SELECT COUNT(*) FROM api_keys"), 1);
}

// The take-back of a key whose secret reached nobody removes the row only
// while every column still holds what was written; a change to any one of
// them, by another connection, keeps it.
TEST_F(ApiKeyRows, DeleteIfUnchangedKeepsARowAnyColumnOfWhichChanged) {
  auto other = open_app_store(dir_.path());
  ASSERT_TRUE(other.ok());
  APIKey minimal;  // absent optional values must match too
  minimal.key_id = "min";
  minimal.key_hash = "h";
  minimal.name = "min";
  // Each entry names a column and the SET text that alters it. A new value has to differ from what
  // both keys below hold, or the row would rightly count as unchanged. Adding 1 suits only columns
  // that hold a number, since NULL + 1 stays NULL in SQLite.
  const std::pair<const char*, std::string> changes[] = {
      {"key_hash", "key_hash = 'rotated'"},
      {"status", "status = 'revoked'"},
      {"created_at", "created_at = created_at + 1"},
      {"expires_at", "expires_at = 1"},
      {"last_used", "last_used = 1"},
      {"usage_count", "usage_count = usage_count + 1"},
      {"rate_limit", "rate_limit = 7"},
      {"quota_max_requests", "quota_max_requests = 50"},
      {"quota_max_input_tokens", "quota_max_input_tokens = 50"},
      {"quota_max_output_tokens", "quota_max_output_tokens = 50"},
      {"usage_input_tokens", "usage_input_tokens = usage_input_tokens + 1"},
      {"usage_output_tokens", "usage_output_tokens = usage_output_tokens + 1"},
      {"updated_at", "updated_at = 1"},
      {"description", "description = 'changed'"},
      {"name", "name = 'changed'"},
      {"permissions_json", "permissions_json = '[\"fullaccess\"]'"},
      {"allowed_models_json", "allowed_models_json = '[\"m9\"]'"},
  };
  for (const APIKey& written : {full_key("a"), minimal}) {
    for (const auto& [column, change] : changes) {
      SCOPED_TRACE(written.key_id + ": " + column);
      // Writing the row afresh undoes the previous change, so each pass differs from `written` in
      // one column only.
      ASSERT_TRUE(store_->upsert_api_key(written).ok());
      exec_sql(**other, "UPDATE api_keys SET " + change + " WHERE key_id = '" + written.key_id + "'");
      auto removed = store_->delete_api_key_if_unchanged(written);
      ASSERT_TRUE(removed.ok()) << removed.error().message();
      EXPECT_FALSE(*removed);
      EXPECT_EQ(query_int(*store_, "SELECT COUNT(*) FROM api_keys WHERE key_id = '" + written.key_id + "'"), 1);
    }
    // The counterpart of the loop: with the row restored, the deletion has to succeed. Without
    // this, a function that refused each time would pass the checks above.
    ASSERT_TRUE(store_->upsert_api_key(written).ok());
    auto removed = store_->delete_api_key_if_unchanged(written);
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE(*removed) << written.key_id;
    // The count covers the whole table, which works because "a" has already been deleted when the
    // minimal key has its turn.
    EXPECT_EQ(query_int(*store_, "SELECT COUNT(*) FROM api_keys"), 0);
    EXPECT_FALSE(*store_->delete_api_key_if_unchanged(written)) << "a row that is gone";
  }
}

TEST_F(ApiKeyRows, TwoConnectionsNeverUndoEachOther) {
  auto other_r = open_app_store(dir_.path());
  ASSERT_TRUE(other_r.ok());
  auto other = *other_r;
  ASSERT_TRUE(store_->upsert_api_key(full_key("a")).ok());
  ASSERT_TRUE(store_->upsert_api_key(full_key("b")).ok());

  // SQLite's data_version is meaningful only when compared on the same connection: it changes when
  // another connection has committed. So `other` is asked before and after the change made through
  // store_.
  auto version_before = other->data_version();
  ASSERT_TRUE(version_before.ok());
  // One side revokes "a"; the other keeps working on its own rows.
  ASSERT_TRUE(store_->set_api_key_status("a", KeyStatus::Revoked).ok());
  auto version_after = other->data_version();
  ASSERT_TRUE(version_after.ok());
  EXPECT_NE(*version_before, *version_after);
  // A connection's own commits do not move its data_version.
  auto own = store_->data_version();
  ASSERT_TRUE(store_->upsert_api_key(full_key("c")).ok());
  EXPECT_EQ(*store_->data_version(), *own);

  // The other connection adds usage to a key that was revoked behind its back. The addition must
  // not write back an older status along with the counters.
  ASSERT_TRUE(other->add_api_key_usage("a", {full_key("a").key_hash, 1, 10, 10, std::nullopt}).ok());
  ASSERT_TRUE(other->upsert_api_key(full_key("b")).ok());
  ASSERT_TRUE(store_->add_api_key_usage("a", {full_key("a").key_hash, 1, 1, 1, std::nullopt}).ok());

  // Read through `other`, so the result also shows that it sees what store_ committed.
  auto keys = other->load_api_keys();
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->at("a").status, KeyStatus::Revoked);
  // Both additions count: 12 + 1 + 1 = 14 requests and 5 + 10 + 1 = 16 input tokens. Had one side
  // written totals from an older copy, one addition would be missing.
  EXPECT_EQ(keys->at("a").usage_count, 14u);
  EXPECT_EQ(keys->at("a").usage_input_tokens, 16u);
  EXPECT_EQ(keys->size(), 3u);
}

}  // namespace
}  // namespace norvix
