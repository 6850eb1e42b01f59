// Numbers in command arguments that their field cannot hold (a 32-bit float
// past its range, an integer past 32 bits or below zero) or that the sampler
// cannot honour (a temperature outside 0..2, a top_p outside 0..1) are refused
// through the dispatcher with the reason; the largest values that fit pass.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_states.h"
#include "commands/dispatch_harness.h"

namespace norvix::commands {
namespace {

using nlohmann::json;

// The request is accepted as it stands, so a refusal stems from the field under test. The value
// keeps its JSON type: -1 stays an integer and 1e300 a floating-point number.
json batch_with(const std::string& field, const json& value) {
  json request = {{"id", "a"}, {"prompt", "p"}};
  request[field] = value;
  return {{"requests", json::array({request})}};
}

json load_test_with(const std::string& field, const json& value) {
  json generation = json::object();
  generation[field] = value;
  // One request without warm-up, simulated with zero waits and zero chunks, keeps the accepted
  // rows quick. The field under test sits in the nested generation object, which is why these
  // refusals name it.
  const json config = {{"concurrency", 1}, {"totalRequests", 1}, {"warmup", 0},          {"maxTokens", 1},
                       {"userPrompt", "p"}, {"useStream", false}, {"generation", generation}};
  return {{"config", config}, {"simulated", {{"ttftMs", 0}, {"perChunkMs", 0}, {"chunks", 0}, {"outputBytes", 0}}}};
}

TEST(NumberRangeTest, NumbersPastTheirFieldAreRefusedAndTheLargestThatFitPass) {
  test::CommandStates fixture;
  test::DispatchHarness harness(fixture.states);
  const std::string batch = "invalid args `requests` for command `batch_completions`: ";
  // Two checks run in order. First the number must fit its field: 3.4028235e38 rounds to the
  // largest f32 and fits, while 3.4028236e38 lies past the rounding limit of about 3.40282357e38.
  // Then the sampler's range applies, so 3.4028235e38 is refused as a temperature but passes as
  // frequencyPenalty. The range is checked on the number as sent: 2.0000001 and 1.00000001 would
  // round to 2 and 1 as f32, yet both are refused. For u32, 4294967296 is 2^32, one too many,
  // while 2147483648, past a signed 32-bit integer, passes.
  const struct {
    std::string command;
    json args;
    const char* refusal;  // nullptr: answered
  } cases[] = {
      {"batch_completions", batch_with("temperature", 1e300), "invalid value: floating point `1e+300`, expected f32"},
      {"batch_completions", batch_with("temperature", -1e300), "invalid value: floating point `-1e+300`, expected f32"},
      {"batch_completions", batch_with("temperature", 3.5e38), "invalid value: floating point `3.5e+38`, expected f32"},
      {"batch_completions", batch_with("temperature", "hot"), "invalid type: string \"hot\", expected f32"},
      {"batch_completions", batch_with("max_tokens", 4294967296ULL),
       "invalid value: integer `4294967296`, expected u32"},
      {"batch_completions", batch_with("max_tokens", -1), "invalid value: integer `-1`, expected u32"},
      {"batch_completions", batch_with("temperature", -1), "temperature must be between 0 and 2, got -1"},
      {"batch_completions", batch_with("temperature", 2.5), "temperature must be between 0 and 2, got 2.5"},
      {"batch_completions", batch_with("temperature", 2.0000001), "temperature must be between 0 and 2, got 2.0000001"},
      {"batch_completions", batch_with("temperature", 18446744073709551616.0),
       "temperature must be between 0 and 2, got 18446744073709551616"},
      {"batch_completions", batch_with("temperature", 3.4028235e38),
       "temperature must be between 0 and 2, got 3.4028235e+38"},
      {"batch_completions", batch_with("temperature", 3.4028236e38),
       "invalid value: floating point `3.4028236e+38`, expected f32"},
      {"batch_completions", batch_with("temperature", 0), nullptr},
      {"batch_completions", batch_with("temperature", 2), nullptr},
      {"batch_completions", batch_with("max_tokens", 2147483648ULL), nullptr},
      {"run_perf_chat_load_simulated", load_test_with("temperature", 1e300),
       "`generation`: invalid value: floating point `1e+300`, expected f32"},
      {"run_perf_chat_load_simulated", load_test_with("topP", -1e300),
       "`generation`: invalid value: floating point `-1e+300`, expected f32"},
      {"run_perf_chat_load_simulated", load_test_with("topP", 1.5), "`generation`: top_p must be between 0 and 1, got 1.5"},
      {"run_perf_chat_load_simulated", load_test_with("topP", 1.00000001),
       "`generation`: top_p must be between 0 and 1, got 1.00000001"},
      {"run_perf_chat_load_simulated", load_test_with("temperature", -0.5),
       "`generation`: temperature must be between 0 and 2, got -0.5"},
      {"run_perf_chat_load_simulated", load_test_with("topP", 1), nullptr},
      // How numpy, Rust and Go print the largest float, and the same with
      // the sign: both round to it.
      {"run_perf_chat_load_simulated", load_test_with("frequencyPenalty", 3.4028235e38), nullptr},
      {"run_perf_chat_load_simulated", load_test_with("presencePenalty", -3.4028235e38), nullptr},
  };
  // All rows go through one harness, so a refused call must leave it able to answer the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const test::Answer answer = harness.call(c.command, c.args);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(answer.ok) << answer.value;
      continue;
    }
    EXPECT_FALSE(answer.ok);
    // get<std::string>() throws on any other JSON type, so the test stops here if the refusal is
    // not plain text.
    ASSERT_TRUE(answer.value.is_string()) << answer.value;
    const std::string text = answer.value.get<std::string>();
    EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    // rfind from position 0 can match at the start alone, which makes this a starts-with check:
    // batch refusals name the argument and the command before the reason.
    if (c.command == "batch_completions") {
      EXPECT_EQ(text.rfind(batch, 0), 0u) << text;
    }
  }
}

}  // namespace
}  // namespace norvix::commands
