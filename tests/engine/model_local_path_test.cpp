#include "engine/model_local_path.h"

#include <gtest/gtest.h>

#include "engine/model_library_fixture.h"

namespace norvix {
namespace {

// A registered engine's bound path comes first; a model that is not loaded
// is found in the library; an unknown id has no path.
TEST(ModelLocalPathTest, EngineRegistryThenModelLookup) {
  test::ModelLibraryFixture f;
  const auto library_copy = f.mlx_folder("tiny");
  const auto elsewhere = f.mlx_folder("other");
  ASSERT_TRUE(f.ctx.engines->register_engine("org/loaded", elsewhere, true).ok());
  const auto sources = f.ctx.sources();
  EXPECT_EQ(model_local_path(*f.ctx.engines, sources, "org/loaded"), elsewhere);
  EXPECT_EQ(model_local_path(*f.ctx.engines, sources, "org/tiny"), library_copy);
  EXPECT_EQ(model_local_path(*f.ctx.engines, sources, "org/nothing"), std::nullopt);
}

}  // namespace
}  // namespace norvix
