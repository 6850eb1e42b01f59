/*
 * Exercises the storage of per-model MLX profiles in a real app store opened in a temporary
 * directory, together with the in-process cache in front of it. A load asks the cache first and
 * only then the table, while a save updates both and an upsert writes the row alone. Tests
 * therefore empty the cache whenever they want the database to answer.
 */
#include "inference/mlx_profile_store.h"

#include <gtest/gtest.h>

#include "storage/app_store.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

class MlxProfileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    replace_mlx_profile_cache({});
    auto opened = open_app_store(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    store_ = std::move(opened).value();
  }
  void TearDown() override { replace_mlx_profile_cache({}); }

  // Declared before store_, since members are destroyed in reverse order: the store handle goes
  // before the directory it was opened in.
  test::TempDir dir_;
  std::shared_ptr<AppStore> store_;
};

// A kv of 0 gives a profile the JSON writer refuses, which serves as the failing input for save.
MlxModelProfileStored tuned(std::uint32_t kv) {
  MlxModelProfileStored p;
  p.max_kv_size = kv;
  p.speed_mode_enabled = true;
  return p;
}

TEST_F(MlxProfileStoreTest, SaveLoadAndCacheFirst) {
  // No row: the empty profile, and it is cached.
  EXPECT_EQ(*load_mlx_model_profile(*store_, "m"), MlxModelProfileStored{});
  ASSERT_TRUE(upsert_mlx_model_profile(*store_, "m", *mlx_model_profile_to_json(tuned(4096))).ok());
  EXPECT_EQ(*load_mlx_model_profile(*store_, "m"), MlxModelProfileStored{});  // the cache answers

  replace_mlx_profile_cache({});
  EXPECT_EQ(*load_mlx_model_profile(*store_, "m"), tuned(4096));

  ASSERT_TRUE(save_mlx_model_profile(*store_, "m", tuned(2048)).ok());
  EXPECT_EQ(lookup_cached_mlx_profile("m"), tuned(2048));
  replace_mlx_profile_cache({});
  EXPECT_EQ(*load_mlx_model_profile(*store_, "m"), tuned(2048));

  // A refused document writes nothing.
  EXPECT_FALSE(save_mlx_model_profile(*store_, "m", tuned(0)).ok());
  // Without this clear the cache would answer, and 2048 would say nothing about whether the
  // refused save had touched the row.
  replace_mlx_profile_cache({});
  EXPECT_EQ(*load_mlx_model_profile(*store_, "m"), tuned(2048));

  ASSERT_TRUE(delete_mlx_model_profile(*store_, "m").ok());
  EXPECT_EQ(lookup_cached_mlx_profile("m"), std::nullopt);
  EXPECT_EQ(*load_mlx_model_profile(*store_, "m"), MlxModelProfileStored{});
}

TEST_F(MlxProfileStoreTest, UnreadableRowsReadEmptyAndAreSkippedAtStartUp) {
  // The upsert takes the text unparsed, so a document with a duplicate key can be stored and only
  // fails when it is read.
  ASSERT_TRUE(upsert_mlx_model_profile(*store_, "bad", R"({"kvBits":4,"kvBits":4})").ok());
  ASSERT_TRUE(upsert_mlx_model_profile(*store_, "good", *mlx_model_profile_to_json(tuned(1024))).ok());
  EXPECT_EQ(*load_mlx_model_profile(*store_, "bad"), MlxModelProfileStored{});

  // Has no row behind it. The start-up load replaces the cache as a whole, so this entry must
  // vanish, and the count of 1 is "good" alone.
  cache_mlx_model_profile("stale", tuned(1));
  EXPECT_EQ(*load_mlx_profile_cache(*store_), 1u);
  EXPECT_EQ(lookup_cached_mlx_profile("good"), tuned(1024));
  EXPECT_EQ(lookup_cached_mlx_profile("bad"), std::nullopt);
  EXPECT_EQ(lookup_cached_mlx_profile("stale"), std::nullopt);
}

TEST_F(MlxProfileStoreTest, DatabaseFailuresAreLabelledAndCacheNothing) {
  cache_mlx_model_profile("kept", tuned(8));
  // With the table gone, each statement fails. A failed load must not cache an empty profile, or
  // later loads would take the failure for a missing row.
  ASSERT_TRUE(store_->with_db([](SqliteDb& db) { return db.exec("DROP TABLE mlx_model_profile", "drop"); }).ok());
  const auto loaded = load_mlx_model_profile(*store_, "m");
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.error().starts_with("mlx_model_profile_get_json: prepare mlx_model_profile get: "))
      << loaded.error();
  EXPECT_EQ(lookup_cached_mlx_profile("m"), std::nullopt);

  const auto saved = upsert_mlx_model_profile(*store_, "m", "{}");
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.error().starts_with("upsert mlx_model_profile: ")) << saved.error();

  EXPECT_FALSE(load_mlx_profile_cache(*store_).ok());
  EXPECT_EQ(lookup_cached_mlx_profile("kept"), tuned(8));  // a failed start-up load keeps the cache
}

}  // namespace
}  // namespace norvix
