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

bool is_value(const ArgSpec& arg) { return arg.kind != ArgKind::State && arg.kind != ArgKind::Channel; }

// A value of the argument's kind.
json sample(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "sample";
    case ArgKind::U32:
    case ArgKind::U64:
    case ArgKind::I64: return 1;
    case ArgKind::F64: return 0.5;
    case ArgKind::Bool: return true;
    case ArgKind::TextList: return json::array({"sample"});
    case ArgKind::Record: return json::object();
    case ArgKind::RecordList: return json::array();
    case ArgKind::State:
    case ArgKind::Channel: break;
  }
  return nullptr;
}

// Every required value argument filled.
json required_values(const CommandSpec& spec) {
  json args = json::object();
  for (const ArgSpec& arg : spec.args()) {
    if (is_value(arg) && !arg.optional) args[std::string(arg.key)] = sample(arg.kind);
  }
  return args;
}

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
    EXPECT_EQ(find_command(spec.name), &spec) << spec.name;
  }
  const json printed = catalogue_json();
  ASSERT_EQ(printed.size(), kCommands.size());
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    EXPECT_EQ(printed[i]["name"], kCommands[i].name);
    EXPECT_EQ(printed[i]["args"].size(), kCommands[i].args().size());
  }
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
  for (auto family : {greeting_commands, model_commands, download_commands, hub_commands, cache_commands,
                      usage_commands, recovery_commands, upgrade_commands, tuning_commands, status_commands,
                      mirror_commands, api_key_commands, local_server_commands, preheat_commands}) {
    for (const CommandBinding& binding : family()) {
      const CommandSpec* spec = find_command(binding.name);
      ASSERT_NE(spec, nullptr) << binding.name;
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
    // Only the not-built commands run with values: the built ones would act on them.
    auto record = harness.send(std::string(spec.name), find_body(spec) ? json::object() : required_values(spec));
    ASSERT_NE(record, nullptr) << spec.name;
    records.push_back(record);
  }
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
      EXPECT_FALSE(is_argument_refusal(answer.value)) << spec.name << " " << args << " -> " << answer.value;
    }
  }
}

TEST(CatalogueTest, CommandsThatAreNotBuiltNeverSucceed) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  for (const CommandSpec& spec : kCommands) {
    const std::string text = not_available_text(spec);
    const Answer answer = harness.call(std::string(spec.name), required_values(spec));
    if (find_body(spec) != nullptr) {
      EXPECT_NE(answer.value, json(text)) << spec.name;
      EXPECT_NE(answer.value, DispatchHarness::internal(text)) << spec.name;
      continue;
    }
    EXPECT_FALSE(answer.ok) << spec.name;
    EXPECT_EQ(answer.value, spec.error == ErrorForm::AppError ? DispatchHarness::internal(text) : json(text)) << spec.name;
  }
}

}  // namespace
}  // namespace norvix::commands
