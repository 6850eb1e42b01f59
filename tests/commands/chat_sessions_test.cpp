// Stored chat sessions in a real store: replacing a session whole, reading
// and listing it back, deleting it with its messages, and a save that fails
// part way leaving the old session as it was.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/chat_sessions.h"
#include "commands/command_states.h"
#include "commands/dispatch_harness.h"
#include "support/store_queries.h"

namespace norvix::commands {
namespace {

using nlohmann::json;
using test::CommandStates;
using test::DispatchHarness;

// Each test opens its own store through `CommandStates`, then saves, reads, lists and deletes
// sessions, three of them by direct calls with chosen timestamps and the last through the
// dispatcher. Raw SQL on the same store counts rows that the read functions would not show and
// plants the failures. These messages mix nested objects, a fraction, a bare string and a number,
// because a message is kept as any JSON value and must come back equal.
const json kMessages = json::parse(R"([
  {"role": "user", "content": "hi", "n": 1.5},
  {"role": "assistant", "content": "hello", "meta": {"tokens": [1, 2, 3], "ok": true}},
  "a bare string",
  42
])");

TEST(ChatSessionsTest, SaveReplacesTheWholeSessionAndKeepsItsCreationTime) {
  CommandStates fixture;
  AppStore& store = *fixture.states->store;
  ASSERT_TRUE(save_chat_session(store, {"s1", "org/a", "First", kMessages}, 1000).ok());
  ASSERT_TRUE(save_chat_session(store, {"s2", "org/b", std::nullopt, json::array()}, 2000).ok());

  const json first = *get_chat_session(store, "s1");
  // The inner parentheses keep the macro from splitting the braced list at its commas. A first
  // save gives both times the same value.
  EXPECT_EQ(first, (json{{"id", "s1"}, {"modelId", "org/a"}, {"title", "First"}, {"createdAt", 1000},
                         {"updatedAt", 1000}, {"messages", kMessages}}));
  EXPECT_EQ(first.dump().substr(0, 14), R"({"createdAt":1)");  // members in byte order of their names
  const json second = *get_chat_session(store, "s2");
  EXPECT_EQ(second["title"], nullptr);
  EXPECT_EQ(second["messages"], json::array());

  // Saving s1 again: created time kept, messages replaced, moved to the top.
  const json fewer = json::array({kMessages[2]});
  // The time 3000 becomes `updatedAt` only, and it puts s1 ahead of s2, which was saved at 2000.
  ASSERT_TRUE(save_chat_session(store, {"s1", "org/c", std::nullopt, fewer}, 3000).ok());
  const nlohmann::ordered_json list = *list_chat_sessions(store);
  ASSERT_EQ(list.size(), 2u);
  // The list is ordered JSON, so comparing the dumped text also pins the order of the members.
  EXPECT_EQ(list[0].dump(),
            R"({"id":"s1","modelId":"org/c","title":null,"createdAt":1000,"updatedAt":3000,"messageCount":1})");
  EXPECT_EQ(list[1]["id"], "s2");
  EXPECT_EQ(list[1]["messageCount"], 0);
  EXPECT_EQ((*get_chat_session(store, "s1"))["messages"], fewer);
  // Four rows were stored at first, so a count of 1 shows that the surplus rows were deleted.
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM chat_messages WHERE session_id = 's1'"), 1);
}

TEST(ChatSessionsTest, AFailedSaveLeavesTheOldSessionWhole) {
  CommandStates fixture;
  AppStore& store = *fixture.states->store;
  ASSERT_TRUE(save_chat_session(store, {"s1", "org/a", "Old", kMessages}, 1000).ok());
  const json before = *get_chat_session(store, "s1");
  // `sort_order` starts at 0, so the trigger refuses the third message after two have gone in.
  // ABORT undoes only the failing statement, so the save itself has to roll back the earlier ones.
  // The trigger comes after the first save, whose four messages would also set it off.
  exec_sql(store,
           "CREATE TRIGGER refuse_third BEFORE INSERT ON chat_messages WHEN NEW.sort_order = 2 "
           "BEGIN SELECT RAISE(ABORT, 'third message refused'); END");

  auto saved = save_chat_session(store, {"s1", "org/new", "New", json::array({"x", "y", "z", "w"})}, 5000);
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().find("insert chat_messages"), std::string::npos) << saved.error();
  EXPECT_NE(saved.error().find("third message refused"), std::string::npos) << saved.error();
  EXPECT_EQ(*get_chat_session(store, "s1"), before);

  // A new session that fails the same way leaves no row behind.
  ASSERT_FALSE(save_chat_session(store, {"s9", "org/new", "New", json::array({1, 2, 3})}, 6000).ok());
  EXPECT_EQ(*get_chat_session(store, "s9"), nullptr);
  // Counted in the table, since a null session alone would not reveal orphaned message rows.
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM chat_messages WHERE session_id = 's9'"), 0);
}

TEST(ChatSessionsTest, DeleteTakesTheMessagesAndUnknownIdsAreNotErrors) {
  CommandStates fixture;
  AppStore& store = *fixture.states->store;
  ASSERT_TRUE(save_chat_session(store, {"s1", "org/a", "T", kMessages}, 1000).ok());
  ASSERT_TRUE(delete_chat_session(store, "s1").ok());
  ASSERT_TRUE(delete_chat_session(store, "never-there").ok());
  EXPECT_EQ(*get_chat_session(store, "s1"), nullptr);
  EXPECT_EQ(*list_chat_sessions(store), json::array());
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM chat_messages"), 0);
}

TEST(ChatSessionsTest, WireFormsThroughTheDispatcher) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  const auto saved = harness.call("save_chat_session",
                                  {{"id", "s1"}, {"modelId", "org/a"}, {"title", nullptr}, {"messages", kMessages}});
  EXPECT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value, nullptr);
  const auto read = harness.call("get_chat_session", {{"sessionId", "s1"}});
  EXPECT_EQ(read.value["messages"], kMessages);
  EXPECT_EQ(read.value["title"], nullptr);
  EXPECT_EQ(harness.call("get_chat_session", {{"sessionId", "nope"}}).value, nullptr);
  EXPECT_EQ(harness.call("list_chat_sessions").value[0]["messageCount"], kMessages.size());

  // This row bypasses the save, which stores only well-formed JSON. Position 9 is free because the
  // four saved messages took 0 to 3.
  exec_sql(*fixture.states->store, "INSERT INTO chat_messages (session_id, sort_order, message_json) "
                                   "VALUES ('s1', 9, '{not json')");
  const auto broken = harness.call("get_chat_session", {{"sessionId", "s1"}});
  // One unreadable message fails the whole read; it is not skipped.
  EXPECT_FALSE(broken.ok);
  ASSERT_TRUE(broken.value.is_string()) << broken.value;
  EXPECT_TRUE(broken.value.get<std::string>().starts_with("parse message_json")) << broken.value;
  // Deleting still works with the malformed row in place.
  EXPECT_EQ(harness.call("delete_chat_session", {{"sessionId", "s1"}}).value, nullptr);
}

}  // namespace
}  // namespace norvix::commands
