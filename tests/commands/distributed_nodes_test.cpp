// The cluster commands through the dispatcher: fixed answers whatever was
// sent before, refusals inside successful answers, the one text error, and
// records of the wrong shape refused before the command runs.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatch_harness.h"

namespace norvix::commands {
namespace {

using nlohmann::json;
using test::DispatchHarness;

// Pins the answers of the cluster commands, sent through a DispatchHarness. These three records
// are complete requests with snake_case fields; the tests send them under `request`, whole or as
// copies with a field removed or replaced. The first test checks the fixed answers, the second
// that a malformed record is refused before the command's own answer is reached.
const json kCoordinator = {{"cluster_name", "c"},           {"bind_address", "127.0.0.1"}, {"port", 9000},
                           {"balance_strategy", "round_robin"}, {"max_concurrent_requests", 8},
                           {"enable_kv_sync", true},         {"enable_failover", false}};
// A braced list holding one string becomes a JSON array of one element, which is the form `models`
// needs.
const json kWorker = {{"node_id", "n1"}, {"node_name", "one"}, {"address", "127.0.0.1"}, {"port", 9001},
                      {"models", {"org/a"}}};
const json kGenerate = {{"prompt", "hi"}, {"model_id", "org/a"}, {"max_tokens", 4}, {"temperature", 0.5},
                        {"stream", true}};

TEST(DistributedNodesTest, FixedAnswersWhateverCameBefore) {
  DispatchHarness harness;
  struct Case {
    std::string command;
    json args;
    bool ok;
    std::string answer;  // JSON text
  };
  // The ok flag and a `success` member are separate: the coordinator and worker refusals arrive as
  // ok answers with `success` false, while distributed_generate fails with bare text.
  // load_distributed_config comes after the saves on purpose: its "default" name shows that the
  // saved "other" is not read back.
  const std::vector<Case> cases = {
      {"initialize_coordinator", {{"request", kCoordinator}}, true,
       R"({"success":false,"message":"分布式协调器暂未实现","node_id":""})"},
      {"register_worker_node", {{"request", kWorker}}, true, R"({"success":false,"message":"分布式功能暂未实现"})"},
      {"unregister_worker_node", {{"nodeId", "n1"}}, true, "false"},
      {"get_worker_nodes", json::object(), true, "[]"},
      {"save_distributed_config", {{"config", {{"cluster_name", "other"}, {"balance_strategy", "response_time"}}}},
       true, "true"},
      // The configuration is any JSON value.
      {"save_distributed_config", {{"config", json::array({"a", 1})}}, true, "true"},
      {"save_distributed_config", {{"config", "text"}}, true, "true"},
      {"save_distributed_config", {{"config", 7.5}}, true, "true"},
      {"save_distributed_config", {{"config", nullptr}}, true, "true"},
      {"get_cluster_status", json::object(), true,
       R"({"name":"default","online_nodes":0,"total_nodes":0,"available_models":[],"total_memory_mb":0,)"
       R"("total_gpu_memory_mb":0,"is_healthy":false})"},
      {"load_distributed_config", json::object(), true, R"({"balance_strategy":"round_robin","cluster_name":"default"})"},
      {"get_balance_strategies", json::object(), true,
       R"(["round_robin","weighted_round_robin","least_connections","weighted_least_connections",)"
       R"("response_time","weighted_response_time"])"},
      {"distributed_generate", {{"request", kGenerate}}, false, R"("分布式生成功能暂未实现")"},
      {"shutdown_coordinator", json::object(), true, "true"},
  };
  // Twice through: nothing a first round sent changes the second.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const auto answer = harness.call(c.command, c.args);
      EXPECT_EQ(answer.ok, c.ok) << c.command;
      // Both sides are parsed JSON, so the order of members plays no part in the comparison.
      EXPECT_EQ(answer.value, json::parse(c.answer)) << c.command << " round " << round;
    }
  }
}

TEST(DistributedNodesTest, RecordsOfTheWrongShapeAreRefusedAsArguments) {
  DispatchHarness harness;
  // Takes the record by value, as does the helper below, so the shared constants stay whole for
  // later cases.
  const auto without = [](json record, const char* key) {
    record.erase(key);
    return record;
  };
  const auto with = [](json record, const char* key, json value) {
    record[key] = std::move(value);
    return record;
  };
  struct Case {
    std::string command;
    json request;
    std::string reason;
  };
  // One bad element is enough to refuse a list: in `models` the "a" is fine and the 1 is not.
  // `top_p` may be left out, yet it is still checked when present.
  const std::vector<Case> cases = {
      {"initialize_coordinator", without(kCoordinator, "enable_failover"), "missing field `enable_failover`"},
      {"initialize_coordinator", with(kCoordinator, "port", "9000"), "invalid type for field `port`"},
      {"register_worker_node", with(kWorker, "models", {"a", 1}), "invalid type for field `models`"},
      {"distributed_generate", without(kGenerate, "stream"), "missing field `stream`"},
      {"distributed_generate", with(kGenerate, "top_p", "high"), "invalid type for field `top_p`"},
  };
  for (const Case& c : cases) {
    const auto answer = harness.call(c.command, {{"request", c.request}});
    EXPECT_FALSE(answer.ok) << c.command;
    // The text matters more than the flag here, since distributed_generate answers with ok false
    // even for a good record.
    EXPECT_EQ(answer.value, "invalid args `request` for command `" + c.command + "`: " + c.reason) << c.request;
  }
  // Optional members may be absent or null.
  json minimal = without(without(kGenerate, "max_tokens"), "temperature");
  minimal["session_id"] = nullptr;
  // Getting the command's own error, not an "invalid args" text, proves that the record was
  // accepted.
  EXPECT_EQ(harness.call("distributed_generate", {{"request", minimal}}).value, "分布式生成功能暂未实现");
}

}  // namespace
}  // namespace norvix::commands
