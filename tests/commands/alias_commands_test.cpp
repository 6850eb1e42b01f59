// Model aliases in a real store: trimming and letter-case rules, the Io form
// of every failure, and an alias added by command resolving in the HTTP
// server on its next request.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/aliases.h"
#include "commands/command_states.h"
#include "commands/dispatch_harness.h"
#include "support/chat_harness.h"
#include "support/http_client.h"
#include "support/store_queries.h"

namespace norvix::commands {
namespace {

using nlohmann::json;
using test::CommandStates;
using test::DispatchHarness;

// The steps share one store and depend on their order: the second upsert has to meet the row left
// by the first, and the deletions work on the rows the upserts stored.
TEST(AliasCommandsTest, UpsertTrimsAndKeepsTheFirstSpelling) {
  CommandStates fixture;
  AppStore& store = *fixture.states->store;
  ASSERT_TRUE(upsert_openai_model_alias(store, "  GPT-4o ", "\torg/a ", 1).ok());
  // Differs from the first alias only in case, so it updates that row instead of adding one: the
  // canonical id becomes org/b, while the spelling stays GPT-4o, already without its spaces.
  ASSERT_TRUE(upsert_openai_model_alias(store, "gpt-4O", "org/b", 2).ok());
  ASSERT_TRUE(upsert_openai_model_alias(store, "alpha", "org/c", 3).ok());
  ASSERT_TRUE(upsert_openai_model_alias(store, "Beta", "org/d", 4).ok());
  // The order ignores case. Plain byte order would put Beta and GPT-4o ahead of alpha, and
  // insertion order would start with GPT-4o.
  EXPECT_EQ(*list_openai_model_aliases(store),
            json::parse(R"([{"alias":"alpha","canonicalModelId":"org/c"},{"alias":"Beta","canonicalModelId":"org/d"},
                            {"alias":"GPT-4o","canonicalModelId":"org/b"}])"));
  // The last argument of the upsert ends up as updated_at, so the second call's 2 has replaced the
  // 1.
  EXPECT_EQ(query_int(store, "SELECT updated_at FROM openai_model_alias WHERE alias = 'GPT-4o'"), 2);

  struct Case {
    std::string alias;
    bool deleted;
  };
  // Deleting an absent alias succeeds with false rather than failing. " BETA " is trimmed and
  // matches Beta whatever its case, which leaves nothing for "beta" to remove.
  for (const Case& c : std::vector<Case>{{"never-there", false}, {" BETA ", true}, {"beta", false}}) {
    auto deleted = delete_openai_model_alias(store, c.alias);
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(*deleted, c.deleted) << c.alias;
  }
}

// The payload as the bridge delivers it: an object or an array of the two texts.
TEST(AliasCommandsTest, PayloadFormsThroughTheDispatcher) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  struct Case {
    std::string name;
    json payload;
    std::string refusal;  // empty: stored
  };
  // All cases run against the same store. The two accepted forms come first, so a refused payload
  // that was written anyway, such as org/c, would show in the final list. A number in second place
  // is reported as a missing field, not as a wrong type.
  const std::vector<Case> cases = {
      {"object", {{"alias", " gpt-4o "}, {"canonicalModelId", "org/a"}}, ""},
      {"array", json::array({"GPT-4O", " org/b "}), ""},
      {"array of one", json::array({"gpt-4o"}), "invalid length 1, expected 2 elements"},
      {"array of three", json::array({"gpt-4o", "org/c", "x"}), "invalid length 3, expected 2 elements"},
      {"array with a number", json::array({"gpt-4o", 3}), "missing field `canonicalModelId`"},
      {"object without the canonical id", {{"alias", "gpt-4o"}}, "missing field `canonicalModelId`"},
      {"a text", "gpt-4o", "invalid type: string \"gpt-4o\", expected a map or a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = harness.call("upsert_openai_model_alias", {{"payload", c.payload}});
    if (c.refusal.empty()) {
      EXPECT_TRUE(answer.ok) << answer.value;
      // Success carries no data: the answer is JSON null.
      EXPECT_EQ(answer.value, nullptr);
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, "invalid args `payload` for command `upsert_openai_model_alias`: " + c.refusal);
    }
  }
  // One row is left from two stored payloads, with the spelling of the object form and the
  // canonical id of the array form, both trimmed.
  EXPECT_EQ(harness.call("list_openai_model_aliases").value,
            json::parse(R"([{"alias":"gpt-4o","canonicalModelId":"org/b"}])"));
}

TEST(AliasCommandsTest, EveryFailureTravelsAsIo) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  struct Case {
    std::string command;
    json args;
    json expected;
  };
  // With both texts blank the alias is the one reported, so it is checked first. A lone newline
  // counts as blank too.
  const std::vector<Case> cases = {
      {"upsert_openai_model_alias", {{"payload", {{"alias", "   "}, {"canonicalModelId", "org/a"}}}},
       {{"Io", "alias must be non-empty"}}},
      {"upsert_openai_model_alias", {{"payload", {{"alias", " "}, {"canonicalModelId", " "}}}},
       {{"Io", "alias must be non-empty"}}},
      {"upsert_openai_model_alias", {{"payload", {{"alias", "a"}, {"canonicalModelId", "\n"}}}},
       {{"Io", "canonical_model_id must be non-empty"}}},
      {"delete_openai_model_alias", {{"alias", " "}}, {{"Io", "alias must be non-empty"}}},
  };
  for (const Case& c : cases) {
    const auto answer = harness.call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.args;
    EXPECT_EQ(answer.value, c.expected) << c.args;
  }
  // Has to run before the table is dropped below, since it reads that table.
  EXPECT_EQ(query_int(*fixture.states->store, "SELECT COUNT(*) FROM openai_model_alias"), 0);

  // Without its table the list query itself fails, which gives an Io failure that no argument
  // check produced.
  exec_sql(*fixture.states->store, "DROP TABLE openai_model_alias");
  const auto listed = harness.call("list_openai_model_aliases");
  EXPECT_FALSE(listed.ok);
  // Only the shape is checked, an object whose single key is Io, because the text comes from the
  // database.
  ASSERT_TRUE(listed.value.contains("Io")) << listed.value;
  EXPECT_EQ(listed.value.size(), 1u);
}

TEST(AliasCommandsTest, AnAliasAddedByCommandResolvesOnTheNextRequest) {
  test::ChatServer server;
  // A second handle on the server's data directory: the commands write through this one, so the
  // server has to pick up the change from the shared database.
  auto store = open_app_store(server.harness().data_dir());
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  auto states = std::make_shared<AppStates>();
  states->store = *store;
  DispatchHarness harness(states);
  const auto looked_up = [&](const std::string& id) {
    return test::http_request(server.port(), "GET", "/v1/models/" + id, test::json_headers(server.key()));
  };
  // Asking before the alias exists also means that a remembered miss would make the later lookup
  // fail.
  EXPECT_EQ(looked_up("my-alias").status, 404);

  const auto added =
      harness.call("upsert_openai_model_alias", {{"payload", {{"alias", "My-Alias"}, {"canonicalModelId", "org/tiny"}}}});
  EXPECT_TRUE(added.ok) << added.value;
  EXPECT_EQ(added.value, nullptr);
  const auto reply = looked_up("my-alias");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The alias was stored as My-Alias and asked for in lower case; the reply names the canonical
  // model, not the alias.
  EXPECT_EQ(json::parse(reply.body)["id"], "org/tiny");

  // A third spelling removes the row, and the next request must notice that as well.
  EXPECT_EQ(harness.call("delete_openai_model_alias", {{"alias", "MY-ALIAS"}}).value, true);
  EXPECT_EQ(looked_up("my-alias").status, 404);
}

}  // namespace
}  // namespace norvix::commands
