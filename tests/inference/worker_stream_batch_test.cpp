// The resident worker script's shared generation batch, on the tiny model:
// tagged streamed requests interleave, each keeps its own text and ends with
// exactly one terminal line; a cancel is answered, a cancel for an unknown id
// is not; untagged messages keep working alongside.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "inference/ipc_messages.h"
#include "platform/process.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr const char* kFullAnswer = "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11";

// The next answer line; the progress lines of a slow step are skipped.
json read_line(ChildProcess& worker) {
  for (;;) {
    const auto line = worker.read_line(milliseconds(60000));
    EXPECT_EQ(line.outcome, IoOutcome::Ok) << line.error << worker.stderr_text(milliseconds(1000));
    if (!json::accept(line.line)) return json();
    auto parsed = json::parse(line.line);
    if (!is_progress_line(parsed)) return parsed;
  }
}

std::string generate_line(const std::string& rid, int max_tokens, json extra = json::object()) {
  json line = {{"op", "generate"},
               {"stream", true},
               {"max_tokens", max_tokens},
               {"messages", json::array({{{"role", "user"}, {"content", "say the words"}}})}};
  if (!rid.empty()) line["rid"] = rid;
  line.update(extra);
  return line.dump() + "\n";
}

// The worker script with the tiny model (or `model`) loaded.
std::unique_ptr<ChildProcess> loaded_worker(const std::filesystem::path& model = test::tiny_model_dir()) {
  SpawnOptions o;
  o.program = test::test_python();
  o.args = {(test::worker_resources_dir() / "mlx_ipc_worker.py").string()};
  o.environment = build_child_environment({{"HF_HUB_OFFLINE", "1"}});
  auto spawned = ChildProcess::spawn(o);
  EXPECT_TRUE(spawned.ok()) << spawned.error();
  if (!spawned.ok()) return nullptr;
  const json load = {{"op", "load"}, {"model_path", model.string()}};
  EXPECT_EQ((*spawned)->write_all(load.dump() + "\n", milliseconds(5000)).outcome, IoOutcome::Ok);
  EXPECT_EQ(read_line(**spawned)["ok"], true);
  return std::move(*spawned);
}

void shut_down(ChildProcess& worker) {
  ASSERT_EQ(worker.write_all("{\"op\":\"shutdown\"}\n", milliseconds(5000)).outcome, IoOutcome::Ok);
  const auto status = worker.wait_for(milliseconds(30000));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(WorkerStreamBatch, TaggedStreamsInterleaveCancelsAreAnsweredAndUntaggedMessagesStillWork) {
  auto spawned = loaded_worker();
  ASSERT_TRUE(spawned);
  auto& worker = *spawned;

  // One write: the worker reads them together and runs them in one batch.
  const std::string lines = generate_line("short", 3) + generate_line("left", 12) +
                            generate_line("stopped", 12, {{"stop", {"w5"}}}) +
                            generate_line("bad", 12, {{"logit_bias", {{"99999", 1}}}}) +
                            R"({"op":"cancel","rid":"left"})" "\n" R"({"op":"cancel","rid":"nope"})" "\n" +
                            R"({"op":"ping"})" "\n";
  ASSERT_EQ(worker.write_all(lines, milliseconds(5000)).outcome, IoOutcome::Ok);
  std::map<std::string, std::string> text;
  std::map<std::string, json> terminal;
  bool pong = false;
  while (terminal.size() < 4 || !pong) {
    const auto line = read_line(worker);
    ASSERT_TRUE(line.is_object());
    if (!line.contains("rid")) {
      EXPECT_EQ(line, json::parse(R"({"ok":true})"));
      pong = true;
      continue;
    }
    const auto rid = line["rid"].get<std::string>();
    ASSERT_FALSE(terminal.contains(rid)) << "a line after the terminal line of " << rid << ": " << line;
    if (line.contains("delta")) {
      text[rid] += line["delta"].get<std::string>();
    } else {
      terminal[rid] = line;
    }
  }
  EXPECT_FALSE(terminal.contains("nope"));
  EXPECT_EQ(text["short"], "w0 w1 w2");
  EXPECT_EQ(terminal["short"]["finish_reason"], "length");
  EXPECT_EQ(terminal["short"]["completion_tokens"], 3);
  EXPECT_EQ(terminal["left"]["cancelled"], true);
  EXPECT_EQ(std::string(kFullAnswer).rfind(text["left"], 0), 0u) << text["left"];
  EXPECT_EQ(text["stopped"], "w0 w1 w2 w3 w4 ");
  EXPECT_EQ(terminal["stopped"]["finish_reason"], "stop");
  EXPECT_EQ(terminal["bad"]["ok"], false);
  EXPECT_EQ(terminal["bad"]["error_code"], "invalid_logit_bias");

  // The untagged stream of before, on the same worker.
  ASSERT_EQ(worker.write_all(generate_line("", 64), milliseconds(5000)).outcome, IoOutcome::Ok);
  std::string untagged;
  for (auto line = read_line(worker); !line.contains("done"); line = read_line(worker)) {
    ASSERT_TRUE(line.contains("delta")) << line;
    EXPECT_FALSE(line.contains("rid"));
    untagged += line["delta"].get<std::string>();
  }
  EXPECT_EQ(untagged, kFullAnswer);
  shut_down(worker);
}

// A request alone runs by itself; one that joins while it runs moves it into
// the batch with what it has computed. Both texts stay those of a request
// alone; a lone request's limit and cancel work as in the batch.
TEST(WorkerStreamBatch, ALoneRequestMovedIntoTheBatchKeepsItsText) {
  auto spawned = loaded_worker();
  ASSERT_TRUE(spawned);
  auto& worker = *spawned;
  std::pair<std::map<std::string, std::string>, std::map<std::string, json>> results;
  const auto run = [&](const std::string& first, const std::string& joiner, std::size_t join_after,
                       std::optional<std::string> cancel_after_first = std::nullopt) {
    ASSERT_EQ(worker.write_all(first, milliseconds(5000)).outcome, IoOutcome::Ok);
    std::map<std::string, std::string> text;
    std::map<std::string, json> terminal;
    std::size_t deltas = 0;
    const std::size_t expected = joiner.empty() ? 1 : 2;
    while (terminal.size() < expected) {
      const auto line = read_line(worker);
      ASSERT_TRUE(line.contains("rid")) << line;
      const auto rid = line["rid"].get<std::string>();
      ASSERT_FALSE(terminal.contains(rid)) << "a line after the terminal line of " << rid << ": " << line;
      if (!line.contains("delta")) {
        terminal[rid] = line;
        continue;
      }
      text[rid] += line["delta"].get<std::string>();
      if (++deltas == join_after && !joiner.empty()) {
        ASSERT_EQ(worker.write_all(joiner, milliseconds(5000)).outcome, IoOutcome::Ok);
      }
      if (deltas == 1 && cancel_after_first) {
        ASSERT_EQ(worker.write_all(*cancel_after_first, milliseconds(5000)).outcome, IoOutcome::Ok);
      }
    }
    results = {text, terminal};
  };

  run(generate_line("solo", 64), generate_line("joiner", 64), 3);
  auto [text, terminal] = results;
  for (const char* rid : {"solo", "joiner"}) {
    EXPECT_EQ(text[rid], kFullAnswer) << rid;
    EXPECT_EQ(terminal[rid]["finish_reason"], "stop") << rid;
    EXPECT_EQ(terminal[rid]["completion_tokens"], 13) << rid;
  }

  run(generate_line("short", 3), "", 0);
  EXPECT_EQ(results.first["short"], "w0 w1 w2");
  EXPECT_EQ(results.second["short"]["finish_reason"], "length");
  EXPECT_EQ(results.second["short"]["completion_tokens"], 3);

  run(generate_line("gone", 64), "", 0, std::string(R"({"op":"cancel","rid":"gone"})") + "\n");
  EXPECT_EQ(results.second["gone"]["cancelled"], true);
  EXPECT_EQ(std::string(kFullAnswer).rfind(results.first["gone"], 0), 0u) << results.first["gone"];

  // The worker goes on: a request alone after them still gets the whole answer.
  run(generate_line("after", 64), "", 0);
  EXPECT_EQ(results.first["after"], kFullAnswer);
  shut_down(worker);
}

// A request that runs alone (a blocking generate, a stream outside the
// batch) ends at its cancel, whether the cancel comes before it starts or
// while it generates, with exactly one terminal line that carries its id;
// a cancel for a request that has ended touches no later one. The worker
// goes on answering. The slow model never ends by itself.
TEST(WorkerStreamBatch, ALoneRequestEndsAtItsCancelWhateverTheOrder) {
  auto spawned = loaded_worker(test::slow_model_dir());
  ASSERT_TRUE(spawned);
  auto& worker = *spawned;
  const auto write = [&](const std::string& text) {
    ASSERT_EQ(worker.write_all(text, milliseconds(5000)).outcome, IoOutcome::Ok);
  };
  const auto alone = [](const std::string& rid, bool stream, int max_tokens) {
    return generate_line(rid, max_tokens, {{"alone", true}, {"stream", stream}});
  };
  const auto cancel = [](const std::string& rid) { return json{{"op", "cancel"}, {"rid", rid}}.dump() + "\n"; };
  // Every line up to the request's terminal line, progress included.
  const auto until_terminal = [&](const std::string& rid, bool cancel_at_first_line) {
    std::vector<json> lines;
    for (;;) {
      const auto raw = worker.read_line(milliseconds(60000));
      EXPECT_EQ(raw.outcome, IoOutcome::Ok) << worker.stderr_text(milliseconds(1000));
      if (raw.outcome != IoOutcome::Ok || !json::accept(raw.line)) return lines;
      lines.push_back(json::parse(raw.line));
      EXPECT_EQ(lines.back().value("rid", json()), rid) << lines.back();
      if (lines.size() == 1 && cancel_at_first_line) write(cancel(rid));
      if (lines.back().contains("ok") || lines.back().contains("done")) return lines;
    }
  };
  struct Case {
    const char* name;
    bool stream;
    bool cancel_first;  // written with the request, before it starts
  };
  const Case cases[] = {
      {"blocking, cancelled before it starts", false, true},
      {"blocking, cancelled while it generates", false, false},
      {"stream, cancelled before it starts", true, true},
      {"stream, cancelled while it generates", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rid = "lone" + std::to_string(++n);
    write(alone(rid, c.stream, 4096) + (c.cancel_first ? cancel(rid) : ""));
    const auto lines = until_terminal(rid, !c.cancel_first);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["cancelled"], true) << lines.back();
    EXPECT_EQ(lines.back()["error_code"], "cancelled") << lines.back();
    write("{\"op\":\"ping\"}\n");
    EXPECT_EQ(read_line(worker), json({{"ok", true}})) << "a line after the terminal line";
  }

  // A late cancel: the request had ended; the next one with another id is
  // answered whole.
  write(alone("ended", false, 2));
  EXPECT_EQ(until_terminal("ended", false).back()["ok"], true);
  write(cancel("ended") + alone("later", false, 2));
  const auto later = until_terminal("later", false);
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later.back()["ok"], true) << later.back();
  EXPECT_EQ(later.back()["completion_tokens"], 2) << later.back();

  // A request refused for its own input before any cancel of it was read
  // says so, so that a cancel crossing its answer finds the worker in step.
  write(generate_line("refused", 2, {{"alone", true}, {"logit_bias", {{"x", 1}}}}));
  const auto refused = until_terminal("refused", false);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back()["error_code"], "invalid_logit_bias") << refused.back();
  EXPECT_EQ(refused.back().value("before_cancel", json()), true) << refused.back();
  shut_down(worker);
}

// Slows every step mlx_vlm takes (of reading the prompt, then each token),
// so that a long prompt is read for seconds and a cancel lands inside a step.
constexpr const char* kSlowVlmSteps =
    "import builtins, sys, time\n"
    "real_import = builtins.__import__\n"
    "def slowed_import(name, *args, **kwargs):\n"
    "    module = real_import(name, *args, **kwargs)\n"
    "    generate = sys.modules.get('mlx_vlm.generate')\n"
    "    inner = getattr(generate, 'maybe_quantize_kv_cache', None)\n"
    "    if inner is not None and not hasattr(generate, 'slowed'):\n"
    "        def slow(*a, **k):\n"
    "            time.sleep(0.02)\n"
    "            return inner(*a, **k)\n"
    "        generate.maybe_quantize_kv_cache, generate.slowed = slow, True\n"
    "    return module\n"
    "builtins.__import__ = slowed_import\n";

// A lone request on the vision-language model, cancelled before it starts or
// while mlx_vlm reads its long prompt (inside one of its steps), ends with
// the cancelled answer, never a runtime error, and the worker serves on.
TEST(WorkerStreamBatch, AVisionRequestCancelledWithinItsStepsAnswersCancelled) {
  test::TempDir libs;
  test::write_file(libs / "sitecustomize.py", kSlowVlmSteps);
  SpawnOptions o;
  o.program = test::test_python();
  o.args = {(test::worker_resources_dir() / "mlx_ipc_worker.py").string()};
  o.environment = build_child_environment({{"HF_HUB_OFFLINE", "1"}, {"PYTHONPATH", libs.path().string()}});
  auto spawned = ChildProcess::spawn(o);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  auto& worker = **spawned;
  const auto write = [&](const std::string& text) {
    ASSERT_EQ(worker.write_all(text, milliseconds(5000)).outcome, IoOutcome::Ok);
  };
  const json load = {{"op", "load"}, {"model_path", test::tiny_vlm_dir().string()}, {"load_profile", "vlm"}};
  write(load.dump() + "\n");
  ASSERT_EQ(read_line(worker)["ok"], true);

  std::string long_prompt;
  for (int i = 0; i < 3000; ++i) long_prompt += "say the ";
  const auto alone = [&](const std::string& rid, bool stream, const std::string& content) {
    return json({{"op", "generate"},
                 {"alone", true},
                 {"rid", rid},
                 {"stream", stream},
                 {"max_tokens", 64},
                 {"messages", json::array({{{"role", "user"}, {"content", content}}})}})
               .dump() +
           "\n";
  };
  const auto cancel = [](const std::string& rid) { return json{{"op", "cancel"}, {"rid", rid}}.dump() + "\n"; };
  // Every line up to the request's terminal line; the cancel goes out at the
  // line numbered `cancel_at` (0: with the request).
  const auto until_terminal = [&](const std::string& rid, int cancel_at) {
    std::vector<json> lines;
    for (;;) {
      const auto raw = worker.read_line(milliseconds(60000));
      EXPECT_EQ(raw.outcome, IoOutcome::Ok) << worker.stderr_text(milliseconds(1000));
      if (raw.outcome != IoOutcome::Ok || !json::accept(raw.line)) return lines;
      lines.push_back(json::parse(raw.line));
      EXPECT_EQ(lines.back().value("rid", json()), rid) << lines.back();
      if (static_cast<int>(lines.size()) == cancel_at) write(cancel(rid));
      if (lines.back().contains("ok") || lines.back().contains("done")) return lines;
    }
  };
  struct Case {
    const char* name;
    bool stream;
    int cancel_at;
  };
  const Case cases[] = {
      {"blocking, cancelled before it starts", false, 0},
      {"blocking, cancelled at its first line", false, 1},
      {"blocking, cancelled at its fourth line", false, 4},
      {"stream, cancelled before it starts", true, 0},
      {"stream, cancelled at its first line", true, 1},
      {"stream, cancelled at its fourth line", true, 4},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rid = "vision" + std::to_string(++n);
    write(alone(rid, c.stream, long_prompt) + (c.cancel_at == 0 ? cancel(rid) : ""));
    const auto lines = until_terminal(rid, c.cancel_at);
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_TRUE(is_progress_line(lines[i])) << "the prompt was read whole before the cancel: " << lines[i];
    }
    EXPECT_EQ(lines.back(), json({{"rid", rid},
                                  {"ok", false},
                                  {"error", "the caller cancelled the request"},
                                  {"error_code", "cancelled"},
                                  {"cancelled", true}}));
  }
  // The worker serves on: a short request is answered whole.
  write(alone("after", false, "say the words"));
  const auto after = until_terminal("after", -1);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back()["ok"], true) << after.back();
  EXPECT_EQ(after.back()["text"], kFullAnswer) << after.back();
  shut_down(worker);
}


// What each tagged stream of one write said: its text and its terminal line.
struct TaggedRun {
  std::map<std::string, std::string> text;
  std::map<std::string, json> terminal;
};

// Writes `lines` at once and reads until `streams` tagged streams have ended.
TaggedRun run_tagged(ChildProcess& worker, const std::string& lines, std::size_t streams) {
  TaggedRun run;
  EXPECT_EQ(worker.write_all(lines, milliseconds(5000)).outcome, IoOutcome::Ok);
  while (run.terminal.size() < streams) {
    const auto line = read_line(worker);
    if (!line.is_object() || !line.contains("rid")) {
      ADD_FAILURE() << "not a tagged line: " << line;
      return run;
    }
    const auto rid = line["rid"].get<std::string>();
    EXPECT_FALSE(run.terminal.contains(rid)) << "a line after the terminal line of " << rid << ": " << line;
    if (line.contains("delta")) {
      run.text[rid] += line["delta"].get<std::string>();
    } else {
      run.terminal[rid] = line;
    }
  }
  return run;
}

// The text of one untagged answer: a reply line, or deltas up to a done line.
std::string untagged_answer(ChildProcess& worker, const std::string& line, const std::string& rid = "") {
  EXPECT_EQ(worker.write_all(line, milliseconds(5000)).outcome, IoOutcome::Ok);
  std::string text;
  for (;;) {
    const auto reply = read_line(worker);
    if (!rid.empty()) {
      EXPECT_EQ(reply.value("rid", ""), rid) << reply;
    }
    if (reply.contains("delta")) {
      text += reply["delta"].get<std::string>();
      continue;
    }
    EXPECT_TRUE(reply.value("ok", false) || reply.value("done", false)) << reply;
    EXPECT_EQ(reply.value("finish_reason", json()), "stop") << reply;
    return reply.contains("text") ? reply["text"].get<std::string>() : text;
  }
}

// `base` with the members of `extra` set.
json with(json base, const json& extra) {
  base.update(extra);
  return base;
}

// A model whose output has rows past its tokenizer's table (40 against 29,
// as many released checkpoints): a logit_bias naming a padding id is refused
// as the request's own error, and a padding id the model prefers is never
// generated on any road, so the streams beside it and the worker go on.
TEST(WorkerStreamBatch, PaddingIdsPastTheTokenizerAreNeitherNamedNorGenerated) {
  auto spawned = loaded_worker(test::padded_model_dir());
  ASSERT_TRUE(spawned);
  auto& worker = *spawned;

  const auto run = run_tagged(worker,
                              generate_line("a", 64) + generate_line("b", 64) + generate_line("c", 64) +
                                  generate_line("bias", 64, {{"logit_bias", {{"35", 10000}}}}),
                              4);
  EXPECT_EQ(run.terminal.at("bias").value("error_code", json()), "invalid_logit_bias") << run.terminal.at("bias");
  EXPECT_EQ(run.terminal.at("bias").value("error", json()),
            "logit_bias token id 35 is outside the model's vocabulary of 29 tokens");
  for (const char* rid : {"a", "b", "c"}) {
    SCOPED_TRACE(rid);
    EXPECT_EQ(run.text.contains(rid) ? run.text.at(rid) : "", kFullAnswer);
    EXPECT_EQ(run.terminal.at(rid).value("done", json()), true) << run.terminal.at(rid);
    EXPECT_EQ(run.terminal.at(rid).value("finish_reason", json()), "stop");
  }

  const json messages = json::array({{{"role", "user"}, {"content", "say the words"}}});
  const json blocking = {{"op", "generate"}, {"max_tokens", 64}, {"messages", messages}};
  const struct {
    const char* road;
    std::string line;
    std::string rid;
  } roads[] = {
      {"lone stream", generate_line("", 64), ""},
      {"blocking", blocking.dump() + "\n", ""},
      {"blocking alone with its rid", with(blocking, {{"alone", true}, {"rid", "one"}}).dump() + "\n", "one"},
      {"sampled at a temperature", with(blocking, {{"temperature", 0.01}}).dump() + "\n", ""},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.road);
    EXPECT_EQ(untagged_answer(worker, r.line, r.rid), kFullAnswer);
  }

  const json item = {{"messages", messages}, {"max_tokens", 64}};
  const json batch = {{"op", "batch_generate"},
                      {"items", json::array({with(item, {{"id", "x"}}), with(item, {{"id", "y"}})})}};
  ASSERT_EQ(worker.write_all(batch.dump() + "\n", milliseconds(5000)).outcome, IoOutcome::Ok);
  const auto rows = read_line(worker);
  ASSERT_TRUE(rows.contains("results")) << rows;
  ASSERT_EQ(rows["results"].size(), 2u) << rows;
  for (const auto& row : rows["results"]) {
    EXPECT_EQ(row.value("text", json()), kFullAnswer) << row;
    EXPECT_EQ(row.value("finish_reason", json()), "stop") << row;
  }
  shut_down(worker);
}

// Makes two requests fail on their own inside the worker: the token "hello"
// (id 17) cannot be turned into text, and a prompt holding "x" (id 28)
// cannot be read.
constexpr const char* kOwnFailures =
    "import sys\n"
    "from mlx_lm import tokenizer_utils\n"
    "for cls in (tokenizer_utils.NaiveStreamingDetokenizer, tokenizer_utils.SPMStreamingDetokenizer):\n"
    "    def add_token(self, token, real=cls.add_token):\n"
    "        if token == 17:\n"
    "            raise RuntimeError('cannot show token 17')\n"
    "        return real(self, token)\n"
    "    cls.add_token = add_token\n"
    "sys.path.insert(0, RESOURCES)\n"
    "import mlx_ipc_common\n"
    "real_step = mlx_ipc_common.PromptReader.step\n"
    "def step(self):\n"
    "    if 28 in self.tokens:\n"
    "        raise RuntimeError('cannot read x')\n"
    "    return real_step(self)\n"
    "mlx_ipc_common.PromptReader.step = step\n";

// A stream of the shared batch that fails on its own (its token, its prompt)
// ends with its error line; the streams beside it finish whole and the
// worker serves on.
TEST(WorkerStreamBatch, AStreamsOwnFailureEndsThatStreamOnly) {
  test::TempDir libs;
  test::write_file(libs / "sitecustomize.py",
                   "RESOURCES = r'" + test::worker_resources_dir().string() + "'\n" + kOwnFailures);
  SpawnOptions o;
  o.program = test::test_python();
  o.args = {(test::worker_resources_dir() / "mlx_ipc_worker.py").string()};
  o.environment = build_child_environment({{"HF_HUB_OFFLINE", "1"}, {"PYTHONPATH", libs.path().string()}});
  auto spawned = ChildProcess::spawn(o);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  auto& worker = **spawned;
  const json load = {{"op", "load"}, {"model_path", test::tiny_model_dir().string()}};
  ASSERT_EQ(worker.write_all(load.dump() + "\n", milliseconds(5000)).outcome, IoOutcome::Ok);
  ASSERT_EQ(read_line(worker)["ok"], true);

  const json said_x = {{"messages", json::array({{{"role", "user"}, {"content", "say x"}}})}};
  const struct {
    const char* name;
    json bad;
    const char* error;
  } cases[] = {
      {"its token", {{"logit_bias", {{"17", 1000}}}}, "RuntimeError: cannot show token 17"},
      {"its prompt", said_x, "RuntimeError: cannot read x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_tagged(worker,
                                generate_line("a", 64) + generate_line("bad", 64, c.bad) + generate_line("b", 64), 3);
    EXPECT_EQ(run.terminal.at("bad").value("error_code", json()), "ipc_error") << run.terminal.at("bad");
    EXPECT_EQ(run.terminal.at("bad").value("error", json()), c.error);
    EXPECT_EQ(run.terminal.at("bad").value("before_cancel", json()), true);
    for (const char* rid : {"a", "b"}) {
      SCOPED_TRACE(rid);
      EXPECT_EQ(run.text.contains(rid) ? run.text.at(rid) : "", kFullAnswer);
      EXPECT_EQ(run.terminal.at(rid).value("finish_reason", json()), "stop") << run.terminal.at(rid);
    }
  }
  EXPECT_EQ(untagged_answer(worker, generate_line("", 64)), kFullAnswer);
  shut_down(worker);
}

}  // namespace
}  // namespace norvix
