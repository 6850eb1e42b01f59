/*
 * Checks the rules by which requested model names become served ids: the owner read from an id,
 * the canonical list, the lookup, and the alias entries listed beside canonical ones. The lists
 * are built in memory, except in the last test, which reads alias rows from a real store in a
 * temporary folder. Tests that build a list from VESMAR_MODEL_PATH or look a name up clear that
 * variable first, because a value from the surrounding shell could add a model.
 */
#include "server/model_resolve.h"

#include <gtest/gtest.h>

#include "storage/app_store.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

std::vector<std::string> ids_of(const std::vector<ModelInfo>& list) {
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e.id);
  return ids;
}

TEST(ModelResolveTest, OwnerRule) {
  // The owner is the part before the first slash, so "a/b/c" gives "a". With no slash, or nothing
  // on one side of it, the owner is "local".
  const std::pair<std::string, std::string> cases[] = {
      {"org-a/Model-7B", "org-a"}, {"a/b/c", "a"}, {"plain", "local"}, {"/x", "local"}, {"x/", "local"}};
  for (const auto& [id, owner] : cases) EXPECT_EQ(owner_of_model_id(id), owner) << id;
}

TEST(ModelResolveTest, CanonicalListOrderAndDeduplication) {
  test::ScopedEnv env;
  env.set("VESMAR_MODEL_PATH", std::nullopt);
  EXPECT_TRUE(list_canonical_models(std::nullopt, {}, false).empty());
  // The mock tool comes first, then the default model, then the served ids. The second "org/a" and
  // the empty id are dropped.
  auto list = list_canonical_models(std::string("org/a"), {"org/a", "", "b"}, true);
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"mocktool", "org/a", "b"}));
  EXPECT_EQ(list[0].owned_by, "local-dev");
  EXPECT_EQ(model_info_to_json(list[1]).dump(),
            R"({"id":"org/a","object":"model","created":1700000000,"owned_by":"org"})");

  test::TempDir dir;
  std::filesystem::create_directories(dir / "my-model");
  // Surrounding spaces and the trailing slash are removed before the folder name becomes the id.
  // The folder has to exist: the missing path below adds no entry.
  env.set("VESMAR_MODEL_PATH", " " + (dir / "my-model/").string() + " ");
  EXPECT_EQ(ids_of(list_canonical_models(std::nullopt, {}, false)), (std::vector<std::string>{"my-model"}));
  env.set("VESMAR_MODEL_PATH", (dir / "missing").string());
  EXPECT_TRUE(list_canonical_models(std::nullopt, {}, false).empty());
}

TEST(ModelResolveTest, ResolutionByIdAliasAndLastSegment) {
  test::ScopedEnv env;
  env.set("VESMAR_MODEL_PATH", std::nullopt);
  const std::vector<ModelAliasRow> aliases = {{"Fast", "org-a/Model-7B"}, {"ghost", "org-z/none"}};
  const std::vector<std::string> both = {"org-a/Model-7B", "org-b/Model-7B"};
  const std::vector<std::string> one = {"org-a/Model-7B"};
  const struct {
    std::string requested;
    std::vector<std::string> served;
    std::optional<std::string> expected;
  } cases[] = {
      {"  org-a/Model-7B ", one, "org-a/Model-7B"},
      {"Model-7B", both, std::nullopt},
      {"Model-7B", one, "org-a/Model-7B"},
      {"model-7b", one, std::nullopt},
      {"x/Model-7B", one, std::nullopt},
      {" FAST ", one, "org-a/Model-7B"},
      {"fast", {"org-b/Model-7B"}, std::nullopt},
      {"ghost", one, std::nullopt},
      {"   ", one, std::nullopt},
  };
  // Ids and last segments match by exact case, aliases in either case: "model-7b" fails while "
  // FAST " resolves. A last segment shared by two served models is ambiguous and gives nothing. An
  // alias counts when its full target is served, so "fast" finds nothing when just org-b/Model-7B
  // is.
  for (const auto& c : cases) {
    EXPECT_EQ(try_resolve(c.requested, std::nullopt, c.served, aliases, false), c.expected) << c.requested;
  }
  EXPECT_EQ(try_resolve("mocktool", std::nullopt, {}, {}, true), "mocktool");
}

TEST(ModelResolveTest, AliasEntriesFollowTheirTarget) {
  // One of five rows survives: "FAST" repeats "Fast" in another case, "same" points at an unserved
  // model, and the last two aliases are themselves served ids.
  const std::vector<ModelAliasRow> aliases = {
      {"Fast", "org-a/Model-7B"}, {"FAST", "org-a/Model-7B"}, {"same", "same"}, {"org-a/Model-7B", "org-a/Model-7B"},
      {"b", "org-a/Model-7B"}};
  auto canonical = list_canonical_models(std::nullopt, {"org-a/Model-7B", "b"}, false);
  auto entries = alias_model_entries(canonical, aliases);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "Fast");
  EXPECT_EQ(entries[0].owned_by, "alias");
  EXPECT_TRUE(alias_model_entries(list_canonical_models(std::nullopt, {"b"}, false), aliases).empty());
}

TEST(ModelResolveTest, AliasRowsFromTheStore) {
  test::TempDir dir;
  auto store = open_app_store(dir.path());
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  (*store)->with_db([](SqliteDb& db) {
    // The rows go in with beta first and come back with Alpha first, so the order read is not the
    // order of insertion.
    auto stmt = Statement::prepare(db,
                                   "INSERT INTO openai_model_alias (alias, canonical_model_id, updated_at) "
                                   "VALUES ('beta', 'org/b', 1), ('Alpha', 'org/a', 1)",
                                   "test insert");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->step("test insert").ok());
  });
  auto rows = read_model_aliases_or_empty(*store);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, "Alpha");
  EXPECT_EQ(rows[1].second, "org/b");
  // A null store gives an empty list, so a caller without a store needs no check of its own.
  EXPECT_TRUE(read_model_aliases_or_empty(nullptr).empty());
}

}  // namespace
}  // namespace norvix
