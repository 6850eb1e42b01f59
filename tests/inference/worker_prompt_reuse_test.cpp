// Prompt reuse in the resident worker script, on a model whose answer depends
// on the whole context: every request goes to a worker that keeps the KV
// caches of recent conversations and to one with reuse turned off, and the
// two answers at temperature 0 must be the same, for a growing conversation,
// an edited earlier turn and two conversations interleaved (one after the
// other and batched together), non-streamed and streamed, alone and tagged.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "inference/ipc_messages.h"
#include "platform/process.h"
#include "support/mlx_fixture.h"

namespace norvix {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// The next answer line; the progress lines of a slow step are skipped.
json read_line(ChildProcess& worker) {
  for (;;) {
    const auto line = worker.read_line(milliseconds(60000));
    EXPECT_EQ(line.outcome, IoOutcome::Ok) << line.error << worker.stderr_text(milliseconds(1000));
    if (line.outcome != IoOutcome::Ok || !json::accept(line.line)) return json();
    auto parsed = json::parse(line.line);
    if (!is_progress_line(parsed)) return parsed;
  }
}

std::unique_ptr<ChildProcess> loaded_worker(const std::string& cache_mb) {
  SpawnOptions o;
  o.program = test::test_python();
  o.args = {(test::worker_resources_dir() / "mlx_ipc_worker.py").string()};
  o.environment = build_child_environment({{"HF_HUB_OFFLINE", "1"}, {"VESMAR_MLX_PROMPT_CACHE_MB", cache_mb}});
  auto spawned = ChildProcess::spawn(o);
  EXPECT_TRUE(spawned.ok()) << spawned.error();
  if (!spawned.ok()) return nullptr;
  const json load = {{"op", "load"}, {"model_path", test::mixing_model_dir().string()}};
  EXPECT_EQ((*spawned)->write_all(load.dump() + "\n", milliseconds(5000)).outcome, IoOutcome::Ok);
  EXPECT_EQ(read_line(**spawned)["ok"], true);
  return std::move(*spawned);
}

enum class Mode { Blocking, Untagged, Tagged };

struct Request {
  std::string conversation;  // also the request id of a tagged stream
  json messages;
  Mode mode;
};

struct Answer {
  std::string text;
  json last;  // the reply or done line
};

// Sends the requests in one write (tagged streams share one batch) and reads
// every answer, by conversation.
std::map<std::string, Answer> run_requests(ChildProcess& worker, const std::vector<Request>& requests) {
  std::string lines;
  for (const auto& r : requests) {
    json line = {{"op", "generate"}, {"messages", r.messages}, {"max_tokens", 10}, {"temperature", 0}};
    if (r.mode != Mode::Blocking) line["stream"] = true;
    if (r.mode == Mode::Tagged) line["rid"] = r.conversation;
    lines += line.dump() + "\n";
  }
  EXPECT_EQ(worker.write_all(lines, milliseconds(5000)).outcome, IoOutcome::Ok);
  std::map<std::string, Answer> answers;
  std::size_t ended = 0;
  auto untagged = requests.begin();
  while (ended < requests.size()) {
    const auto line = read_line(worker);
    if (!line.is_object()) break;
    EXPECT_NE(line.value("ok", true), false) << line;
    while (!line.contains("rid") && untagged != requests.end() && untagged->mode == Mode::Tagged) ++untagged;
    const std::string key = line.contains("rid") ? line["rid"].get<std::string>()
                            : untagged != requests.end() ? untagged->conversation
                                                         : std::string();
    auto& a = answers[key];
    if (line.contains("delta")) {
      a.text += line["delta"].get<std::string>();
      continue;
    }
    if (line.contains("text")) a.text = line["text"].get<std::string>();
    a.last = line;
    ++ended;
    if (!line.contains("rid") && untagged != requests.end()) ++untagged;
  }
  return answers;
}

void shut_down(ChildProcess& worker) {
  ASSERT_EQ(worker.write_all("{\"op\":\"shutdown\"}\n", milliseconds(5000)).outcome, IoOutcome::Ok);
  const auto status = worker.wait_for(milliseconds(30000));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }

TEST(WorkerPromptReuse, RepliesWithReuseEqualRepliesWithoutIt) {
  auto reusing = loaded_worker("64");
  auto plain = loaded_worker("0");
  ASSERT_TRUE(reusing && plain);

  std::map<std::string, json> conversations;
  std::map<std::string, int> last_prompt;  // prompt tokens of the conversation's previous turn
  // Each step sends one or more conversations their next user turn (or, when
  // `edit` is set, rewrites that conversation's second user message first).
  struct Step {
    std::vector<std::string> who;
    Mode mode;
    bool edit = false;
  };
  const Step steps[] = {
      {{"a"}, Mode::Blocking}, {{"a"}, Mode::Tagged},   {{"a"}, Mode::Untagged},        // growing
      {{"a"}, Mode::Blocking, true},                                                  // an earlier turn edited
      {{"b"}, Mode::Tagged},   {{"a"}, Mode::Tagged},   {{"b"}, Mode::Blocking},        // interleaved
      {{"a", "b"}, Mode::Tagged},                                                     // batched together
      {{"b", "a"}, Mode::Tagged},
  };
  const char* words[] = {"hello hi say", "the words please", "you are a helpful", "assistant x hi", "say hello"};
  int turn = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("step " + std::to_string(&step - steps));
    std::vector<Request> requests;
    for (const auto& c : step.who) {
      auto& messages = conversations[c];
      if (!messages.is_array()) messages = json::array();
      if (step.edit) messages[2]["content"] = "x x x x";
      messages.push_back(user(words[turn++ % 5]));
      requests.push_back({c, messages, step.mode});
    }
    const auto with = run_requests(*reusing, requests);
    const auto without = run_requests(*plain, requests);
    for (const auto& c : step.who) {
      SCOPED_TRACE("conversation " + c);
      ASSERT_TRUE(with.contains(c) && without.contains(c));
      EXPECT_EQ(with.at(c).text, without.at(c).text);
      EXPECT_FALSE(with.at(c).text.empty());
      const int prompt = with.at(c).last.value("prompt_tokens", 0);
      const int cached = with.at(c).last.value("cached_tokens", -1);
      EXPECT_EQ(without.at(c).last.value("cached_tokens", -1), 0);
      if (!last_prompt.contains(c)) {  // at most the opening role marker, shared by every conversation
        EXPECT_LE(cached, 1);
      } else if (step.edit) {  // the prefix before the edited message
        EXPECT_GT(cached, 0);
        EXPECT_LT(cached, last_prompt[c]);
      } else {  // the previous turn's prompt and at least the start of its reply
        EXPECT_GT(cached, last_prompt[c]);
        EXPECT_LT(cached, prompt);
      }
      last_prompt[c] = prompt;
      conversations[c].push_back({{"role", "assistant"}, {"content", without.at(c).text}});
    }
  }
  // A new load empties the set: the same conversation starts from nothing.
  const json load = {{"op", "load"}, {"model_path", test::mixing_model_dir().string()}};
  ASSERT_EQ(reusing->write_all(load.dump() + "\n", milliseconds(5000)).outcome, IoOutcome::Ok);
  EXPECT_EQ(read_line(*reusing)["ok"], true);
  conversations["a"].push_back(user("hi"));
  const auto after_load = run_requests(*reusing, {{"a", conversations["a"], Mode::Blocking}});
  EXPECT_EQ(after_load.at("a").last.value("cached_tokens", -1), 0);
  shut_down(*reusing);
  shut_down(*plain);
}

}  // namespace
}  // namespace norvix
