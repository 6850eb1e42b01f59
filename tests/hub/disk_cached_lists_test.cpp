// The model list through the business cache on disk, against the fixture Hub:
// a failed Hub answer is reused for a minute only, and a cached list still
// shows what was downloaded after it was stored.
#include <gtest/gtest.h>

#include "cache/l3_cache.h"
#include "hub/model_lists.h"
#include "support/download_fixture.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using test::DownloadFixture;
using test::TempDir;
using test::write_file;

class DiskCachedLists : public ::testing::Test {
 protected:
  std::size_t list_requests() const {
    std::size_t n = 0;
    for (const auto& q : hub.requests()) n += q.path.starts_with("/api/models?");
    return n;
  }
  Result<std::vector<ModelMetadata>> models() { return get_models(hub.hub_endpoints(), cache, library); }

  DownloadFixture hub{DownloadFixture::Hub{}};
  TempDir tmp;
  ModelLibrary library{tmp / "models", [](const std::string&) { return LocalValidation{}; }};
  std::uint64_t now = wall_clock_ms();
  DiskBusinessCache cache{[d = tmp / "l3"] { return d; }, [this] { return now; }};
};

TEST_F(DiskCachedLists, AFailedHubListIsReusedForAMinuteThenFetchedAgain) {
  hub.set_hub_faults({{"status", 500}});
  auto first = models();
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->size(), kBuiltinCatalog.size());
  const std::size_t asked = list_requests();
  ASSERT_GE(asked, 1u);

  hub.set_hub_faults({{"status", nullptr}});
  now += 59'999;
  auto reused = models();
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ(*reused, *first);
  EXPECT_EQ(list_requests(), asked);

  now += 1;
  auto fresh = models();
  ASSERT_TRUE(fresh.ok());
  EXPECT_GT(fresh->size(), kBuiltinCatalog.size());
  EXPECT_EQ(list_requests(), asked + 1);

  // A good answer lives ten minutes.
  now += 599'999;
  EXPECT_EQ(models().value(), *fresh);
  EXPECT_EQ(list_requests(), asked + 1);
}

TEST_F(DiskCachedLists, ADownloadAfterCachingShowsItsLocalPath) {
  auto before = models();
  ASSERT_TRUE(before.ok());
  ASSERT_FALSE((*before)[0].local_path);
  const auto copy = library.root / "lmstudio-community__Qwen3.6-35B-A3B-GGUF" / "model-Q4_K_M.gguf";
  write_file(copy, "GGUF");

  auto after = models();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(list_requests(), 1u);
  EXPECT_EQ((*after)[0].id, "lmstudio-community/Qwen3.6-35B-A3B-GGUF");
  EXPECT_EQ((*after)[0].local_path, copy.string());
}

}  // namespace
}  // namespace norvix
