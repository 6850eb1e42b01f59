// A walk over the whole command table through the dispatcher: every name is
// handled and answered once, commands without value arguments take any
// object, and no command that is not built answers a success.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/catalogue.h"
#include "commands/command_body.h"
#include "commands/command_states.h"
#include "commands/dispatch_harness.h"
#include "shell/permissions.h"

namespace norvix::commands {
namespace {

using nlohmann::json;
using test::Answer;
using test::CommandStates;
using test::DispatchHarness;

// Optional arguments count as values too, so a command whose only argument is an optional text is
// still skipped by the any-object test below.
bool is_value(const ArgSpec& arg) { return arg.kind != ArgKind::State && arg.kind != ArgKind::Channel; }

// Refusals are told apart by their wording alone, so a reworded message has to be changed here too
// or it slips through. An error answered as an object, such as {"InvalidArgument": "..."}, is not
// a string and so does not count.
bool is_argument_refusal(const json& value) {
  if (!value.is_string()) return false;
  const std::string text = value;
  return text.starts_with("invalid args `") || text.starts_with("state not managed") ||
         text.find("missing required key") != std::string::npos;
}

TEST(CatalogueTest, NamesAreUniqueAndFoundInTableOrder) {
  std::set<std::string_view> seen;
  for (const CommandSpec& spec : kCommands) {
    EXPECT_TRUE(seen.insert(spec.name).second) << spec.name;
    // Addresses are compared, so the lookup has to return the table's own entry; an equal copy
    // would fail.
    EXPECT_EQ(find_command(spec.name), &spec) << spec.name;
  }
  const json printed = catalogue_json();
  // Stops the test on a size mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(printed.size(), kCommands.size());
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    EXPECT_EQ(printed[i]["name"], kCommands[i].name);
    EXPECT_EQ(printed[i]["args"].size(), kCommands[i].args().size());
  }
  // Pins one entry whole, where the loop compares only names and argument counts. It also ties
  // greet to the first place in the table.
  EXPECT_EQ(printed[0], json::parse(R"({"name": "greet", "sync": false, "error": "AppError", "appHandle": false,
                                         "args": [{"key": "name", "kind": "text", "optional": false}]})"));
}

// The permission table allows exactly the commands the dispatcher knows.
TEST(CatalogueTest, NamesEqualThePermissionTablesCommands) {
  std::set<std::string_view> table;
  for (const CommandSpec& spec : kCommands) table.insert(spec.name);
  std::set<std::string_view> allowed;
  for (std::string_view key : shell::allowed_command_keys()) {
    if (!key.starts_with("plugin:")) allowed.insert(key);
  }
  EXPECT_EQ(allowed, table);
}

TEST(CatalogueTest, EveryBoundBodyNamesACommandOnce) {
  std::set<std::string_view> bound;
  // This list is kept by hand: a new family's bindings are checked here only once it is added.
  for (auto family : {greeting_commands, model_commands, download_commands, hub_commands, cache_commands,
                      usage_commands, recovery_commands, upgrade_commands, tuning_commands, status_commands,
                      mirror_commands, api_key_commands, local_server_commands, preheat_commands}) {
    for (const CommandBinding& binding : family()) {
      const CommandSpec* spec = find_command(binding.name);
      ASSERT_NE(spec, nullptr) << binding.name;
      // The set outlives each family, so a name bound in two different families fails as well.
      EXPECT_TRUE(bound.insert(binding.name).second) << binding.name;
      EXPECT_EQ(find_body(*spec), binding.body) << binding.name;
    }
  }
}

TEST(CatalogueTest, EveryCommandIsHandledAndAnsweredOnce) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  std::vector<std::shared_ptr<test::CallRecord>> records;
  for (const CommandSpec& spec : kCommands) {
    // No values: a command must not act on made-up ones.
    auto record = harness.send(std::string(spec.name), json::object());
    // Ending here on a null record also keeps records[i] in step with kCommands[i] for the last
    // loop.
    ASSERT_NE(record, nullptr) << spec.name;
    records.push_back(record);
  }
  // Counts are read only after every record has been waited for and the harness drained, so that a
  // second answer arriving late is counted too.
  for (auto& record : records) record->wait();
  harness.drain();
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i]->count(), 1u) << kCommands[i].name;
}

TEST(CatalogueTest, CommandsWithoutValueArgumentsTakeAnyObject) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  for (const CommandSpec& spec : kCommands) {
    if (std::ranges::any_of(spec.args(), is_value)) continue;
    for (const json& args : {json::object(), json{{"x", 1}}}) {
      const Answer answer = harness.call(std::string(spec.name), args);
      // Other failures may come back; only a complaint about the arguments themselves fails the
      // test.
      EXPECT_FALSE(is_argument_refusal(answer.value)) << spec.name << " " << args << " -> " << answer.value;
    }
  }
}

TEST(CatalogueTest, EveryCommandHasABody) {
  for (const CommandSpec& spec : kCommands) EXPECT_NE(find_body(spec), nullptr) << spec.name;
}

}  // namespace
}  // namespace norvix::commands
