// The key page's commands through the dispatcher on a real data directory:
// what each answers when the key does not exist or the database is held by
// another program, and that the answer matches what is stored, also after
// the window closes.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_states.h"
#include "commands/dispatch_harness.h"
#include "support/store_queries.h"

namespace norvix::commands {
namespace {

using nlohmann::json;
using test::Answer;
using test::CommandStates;
using test::DispatchHarness;

std::string make_key(DispatchHarness& harness, const std::string& name) {
  const Answer created = harness.call("generate_api_key", {{"name", name}, {"permissions", {"inference"}}});
  EXPECT_TRUE(created.ok) << created.value;
  return created.ok ? created.value.at("key_id").get<std::string>() : std::string();
}

json key_listed(DispatchHarness& harness, const std::string& key_id) {
  for (const json& k : harness.call("list_api_keys").value) {
    if (k["key_id"] == key_id) return k;
  }
  return nullptr;
}

TEST(ApiKeyCommands, AMistypedKeyIdIsNotFoundAndTheRealKeyStays) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  const std::string key_id = make_key(harness, "real");
  const std::string mistyped = key_id.substr(0, key_id.size() - 1) + (key_id.back() == '0' ? "1" : "0");
  for (const char* command : {"revoke_api_key", "delete_api_key", "rotate_api_key", "update_api_key_quota"}) {
    const Answer answer = harness.call(command, {{"keyId", mistyped}});
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.value, json({{"NotFound", "未知 key_id: " + mistyped}})) << command;
  }
  EXPECT_EQ(key_listed(harness, key_id)["status"], "active");
  EXPECT_EQ(query_text(*fixture.states->store, "SELECT status FROM api_keys WHERE key_id = '" + key_id + "'"),
            "active");
}

// A change answered as failed is never shown as done nor written later by a
// save, including the one when the window closes.
TEST(ApiKeyCommands, ChangesRefusedWhileTheDatabaseIsHeldAreNeverStored) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  const std::string kept = make_key(harness, "kept");
  const std::string doomed = make_key(harness, "doomed");
  {
    norvix::HeldDatabase held(fixture.states->data_dir);
    // The first waits out the lock; the others, at once, each name their own step.
    struct Case {
      const char* command;
      json args;
      const char* reason;
    };
    const Case cases[] = {
        {"generate_api_key", {{"name", "made-while-locked"}, {"permissions", {"inference"}}},
         "upsert api_key: database is locked"},
        {"revoke_api_key", {{"keyId", kept}}, "set api_key status: database is locked"},
        {"delete_api_key", {{"keyId", doomed}}, "delete api_key: database is locked"},
        {"update_api_key_quota", {{"keyId", kept}, {"rateLimit", 7}}, "update api_key: database is locked"},
    };
    for (const Case& c : cases) {
      const Answer answer = harness.call(c.command, c.args);
      EXPECT_FALSE(answer.ok) << c.command << " -> " << answer.value;
      EXPECT_NE(answer.value.dump().find(c.reason), std::string::npos) << c.command << answer.value;
    }
    EXPECT_EQ(key_listed(harness, kept)["status"], "active");
    EXPECT_EQ(key_listed(harness, kept)["rate_limit"], 100);
    EXPECT_NE(key_listed(harness, doomed), nullptr);
    EXPECT_EQ(harness.call("list_api_keys").value.size(), 2u);
  }
  // The window closes: whatever is still pending is saved.
  ASSERT_TRUE(fixture.states->auth->flush().ok());
  fixture.states->auth->shutdown();
  AppStore& store = *fixture.states->store;
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM api_keys"), 2);
  EXPECT_EQ(query_text(store, "SELECT status || ' ' || rate_limit FROM api_keys WHERE key_id = '" + kept + "'"),
            "active 100");
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM api_keys WHERE key_id = '" + doomed + "'"), 1);
}

// Blank allowedModels entries beside a real one are dropped; a list of blank
// entries only asked for a restricted key and is refused, since the empty
// list it would become allows every model.
TEST(ApiKeyCommands, BlankModelEntriesAreDroppedButNeverOpenEveryModel) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  const Answer kept = harness.call("generate_api_key", {{"name", "k"}, {"permissions", {"inference"}}, {"allowedModels", {"m1", " m1 ", ""}}});
  ASSERT_TRUE(kept.ok) << kept.value;
  const std::string id = kept.value.at("key_id").get<std::string>();
  EXPECT_EQ(key_listed(harness, id)["allowed_models"], json::array({"m1"}));
  for (const json& blanks : {json::array({""}), json::array({"  "}), json::array({"", " "})}) {
    const Answer refused = harness.call("generate_api_key", {{"name", "k"}, {"permissions", {"inference"}}, {"allowedModels", blanks}});
    EXPECT_FALSE(refused.ok) << blanks;
    EXPECT_NE(refused.value.dump().find("allowed_models must not contain a blank entry"), std::string::npos)
        << refused.value;
  }
  EXPECT_EQ(harness.call("list_api_keys").value.size(), 1u);
}

// A desktop core started on a database whose key table cannot be read
// answers the key list with that failure, not with "no keys".
TEST(ApiKeyCommands, ADamagedKeyTableIsAFailureNotAnEmptyList) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  make_key(harness, "stored");
  damage_api_keys_pages(fixture.states->data_dir);
  auto store = open_app_store(fixture.states->data_dir);
  ASSERT_TRUE(store.ok());
  fixture.states->auth = std::make_shared<AuthManager>(*store);
  EXPECT_FALSE(fixture.states->auth->load_key_state().ok());
  const Answer listed = harness.call("list_api_keys");
  EXPECT_FALSE(listed.ok) << listed.value;
  EXPECT_NE(listed.value.dump().find("database disk image is malformed"), std::string::npos) << listed.value;
}

}  // namespace
}  // namespace norvix::commands
