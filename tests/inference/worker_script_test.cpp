// Channel hygiene of the real worker scripts (resources/python), run with the
// test venv's Python: every bad request gets exactly one error line and the
// resident worker keeps serving; nothing printed by imported code reaches
// the answer channel. On real models: the KV group size is fitted, and a long
// generation writes progress lines before its reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdint>
#include <map>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "inference/ipc_messages.h"
#include "inference/ipc_settings.h"
#include "platform/process.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using std::chrono::milliseconds;
using nlohmann::json;

// A stand-in for a library that prints while it is imported, both through
// sys.stdout and straight to file descriptor 1.
constexpr const char* kNoisyLibrary =
    "import os, sys\n"
    "print('stray print from a library')\n"
    "sys.stdout.flush()\n"
    "os.write(1, b'stray write to fd 1\\n')\n";

std::unique_ptr<ChildProcess> start_script(const std::string& script, const test::TempDir& libs) {
  SpawnOptions o;
  o.program = test::test_python();
  o.args = {(test::worker_resources_dir() / script).string()};
  o.environment = build_child_environment({{"PYTHONPATH", libs.path().string()}});
  auto child = ChildProcess::spawn(o);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  return child.ok() ? std::move(*child) : nullptr;
}

// The next reply line; progress lines before it are skipped.
json read_reply(ChildProcess& child) {
  for (;;) {
    const auto line = child.read_line(milliseconds(30000));
    EXPECT_EQ(line.outcome, IoOutcome::Ok) << line.error << child.stderr_text(milliseconds(1000));
    EXPECT_TRUE(json::accept(line.line)) << line.line;
    if (!json::accept(line.line)) return json();
    auto parsed = json::parse(line.line);
    if (!is_progress_line(parsed)) return parsed;
  }
}

// The next reply line (progress lines skipped), read until `deadline`; null
// when it did not come by then (the worker is then left to the test's
// shut-down).
json reply_by(ChildProcess& worker, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds(0)) return json();
    const auto line = worker.read_line(left);
    if (line.outcome == IoOutcome::TimedOut) return json();
    EXPECT_EQ(line.outcome, IoOutcome::Ok) << line.error << worker.stderr_text(milliseconds(1000));
    if (line.outcome != IoOutcome::Ok) return json();
    const auto parsed = json::parse(line.line, nullptr, false);
    if (!is_progress_line(parsed)) return parsed;
  }
}

// The resident worker with `model` loaded (under `profile`, when given); null
// when it did not load. A load on a busy machine may take longer than one
// reply's read.
std::unique_ptr<ChildProcess> start_loaded_worker(const test::TempDir& libs, const std::string& model,
                                                  const std::string& profile = {}) {
  auto worker = start_script("mlx_ipc_worker.py", libs);
  if (!worker) return nullptr;
  json load = {{"op", "load"}, {"model_path", model}};
  if (!profile.empty()) load["load_profile"] = profile;
  const auto sent = worker->write_all(load.dump() + "\n", milliseconds(5000));
  EXPECT_EQ(sent.outcome, IoOutcome::Ok);
  if (sent.outcome != IoOutcome::Ok) return nullptr;
  const auto reply = reply_by(*worker, std::chrono::steady_clock::now() + std::chrono::seconds(180));
  EXPECT_EQ(reply["ok"], true) << reply;
  return reply["ok"] == true ? std::move(worker) : nullptr;
}

// Asks the resident worker to end and waits for it.
void shut_down(ChildProcess& worker) {
  ASSERT_EQ(worker.write_all("{\"op\":\"shutdown\"}\n", milliseconds(5000)).outcome, IoOutcome::Ok);
  EXPECT_TRUE(worker.wait_for(milliseconds(30000)));
}

TEST(WorkerScriptChannel, ResidentWorkerAnswersEachBadRequestOnceAndKeepsServing) {
  test::TempDir libs;
  test::write_file(libs / "mlx_vlm.py", kNoisyLibrary);
  // A vision-language checkpoint, as far as its configuration says.
  test::write_file(libs / "model/config.json", R"({"vision_config":{}})");
  const std::string load_vlm =
      R"({"op":"load","model_path":")" + (libs / "model").string() + R"(","load_profile":"vlm"})";
  auto worker = start_script("mlx_ipc_worker.py", libs);
  ASSERT_TRUE(worker);
  const struct {
    const char* name;
    std::string line;
    const char* code;
  } cases[] = {
      {"not JSON", "{\"op\":", "ipc_error"},
      {"invalid UTF-8", "{\"op\":\"ping\xff\"}", "ipc_error"},
      {"not an object", "[1,2]", "ipc_error"},
      {"unknown op", "{\"op\":\"dance\"}", "ipc_error"},
      {"unknown op with a lone surrogate", "{\"op\":\"\\ud800\"}", "ipc_error"},
      // The stand-in mlx_vlm prints while it is imported and then has no loader.
      {"a library prints while loading", load_vlm, "mlx_vlm_runtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request, then a ping: the line after the error line must be the ping's answer.
    ASSERT_EQ(worker->write_all(c.line + "\n{\"op\":\"ping\"}\n", milliseconds(5000)).outcome, IoOutcome::Ok);
    const auto error = read_reply(*worker);
    EXPECT_EQ(error["ok"], false);
    EXPECT_EQ(error["error_code"], c.code) << error;
    EXPECT_TRUE(error["error"].is_string());
    EXPECT_EQ(read_reply(*worker), json::parse(R"({"ok":true})"));
  }
  ASSERT_EQ(worker->write_all("{\"op\":\"shutdown\"}\n", milliseconds(5000)).outcome, IoOutcome::Ok);
  EXPECT_EQ(worker->read_line(milliseconds(30000)).outcome, IoOutcome::Eof);
  const auto status = worker->wait_for(milliseconds(30000));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_NE(worker->stderr_text(milliseconds(5000)).find("stray print from a library"), std::string::npos);
}

// An encode that fails on its own before its cancel was read (here: no model
// is loaded) says so, so that a cancel crossing its answer finds the
// embedding worker in step.
TEST(WorkerScriptChannel, AnEncodeErrorMetBeforeItsCancelSaysSo) {
  test::TempDir libs;
  auto worker = start_script("mlx_ipc_embed_worker.py", libs);
  ASSERT_TRUE(worker);
  const json encode = {{"op", "encode"}, {"registry", "bge-small"}, {"texts", {"x"}}, {"rid", "e1"}};
  ASSERT_EQ(worker->write_all(encode.dump() + "\n", milliseconds(5000)).outcome, IoOutcome::Ok);
  const auto error = read_reply(*worker);
  EXPECT_EQ(error.value("rid", json()), "e1") << error;
  EXPECT_EQ(error.value("error_code", json()), "not_loaded") << error;
  EXPECT_EQ(error.value("before_cancel", json()), true) << error;
  shut_down(*worker);
}

TEST(WorkerScriptChannel, PerRequestWorkerAnswersABadRequestWithOneLine) {
  test::TempDir libs;
  test::write_file(libs / "mlx_vlm.py", kNoisyLibrary);
  test::write_file(libs / "model/config.json", "{}");
  const struct {
    const char* name;
    std::string request;
    const char* code;
  } cases[] = {
      {"invalid UTF-8", "{\"model_path\":\"\xff\"}", "ipc_error"},
      {"not an object", "\"text\"", "ipc_error"},
      // The image check imports mlx_vlm, which prints, before any model is loaded.
      {"a library prints", "{\"model_path\":\"" + (libs / "model").string() +
                               "\",\"messages\":[{\"role\":\"user\",\"content\":\"x\",\"files\":[{\"kind\":\"image\"}]}]}",
       "worker_no_vlm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chat = start_script("mlx_ipc_chat.py", libs);
    ASSERT_TRUE(chat);
    ASSERT_EQ(chat->write_all(c.request, milliseconds(5000)).outcome, IoOutcome::Ok);
    chat->close_stdin();
    const auto reply = read_reply(*chat);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error_code"], c.code) << reply;
    EXPECT_EQ(chat->read_line(milliseconds(30000)).outcome, IoOutcome::Eof);
    const auto status = chat->wait_for(milliseconds(30000));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
  }
}

// The KV-cache group size a request asks for is fitted to the model's
// attention head size: kept when MLX takes it and it divides every head size,
// else the largest of 128, 64, 32 that does, else no KV quantization.
TEST(WorkerKvGroupSize, FittedToTheHeadSizesTheConfigurationGives) {
  const char* script = R"(
import json, sys, types
sys.path.insert(0, sys.argv[1])
import mlx_ipc_common as common
out = []
for case in json.loads(sys.argv[2]):
    model = types.SimpleNamespace(args=types.SimpleNamespace(**case["args"]))
    out.append(list(common.fit_kv_group_size(model, case["asked"])))
print(json.dumps(out))
)";
  const struct {
    const char* name;
    json args;
    int asked;
    json used;
    json fit;  // the load reply's kv_fit, null when the asked size stays
  } cases[] = {
      {"head 128 takes 64", {{"head_dim", 128}}, 64, 64, nullptr},
      {"head 32 (the tiny model)", {{"head_dim", 32}}, 64, 32, {{"asked", 64}, {"used", 32}, {"head_sizes", {32}}}},
      {"head 96 from hidden / heads", {{"hidden_size", 3072}, {"num_attention_heads", 32}}, 64, 32,
       {{"asked", 64}, {"used", 32}, {"head_sizes", {96}}}},
      {"head 80: none divides", {{"head_dim", 80}}, 64, nullptr, {{"asked", 64}, {"used", nullptr}, {"head_sizes", {80}}}},
      {"a size MLX does not take", {{"head_dim", 128}}, 16, 128, {{"asked", 16}, {"used", 128}, {"head_sizes", {128}}}},
      {"keys 192 and values 128", {{"qk_nope_head_dim", 128}, {"qk_rope_head_dim", 64}, {"v_head_dim", 128}}, 128, 64,
       {{"asked", 128}, {"used", 64}, {"head_sizes", {128, 192}}}},
      {"no head size known", {{"vocab_size", 10}}, 64, 64, nullptr},
  };
  json input = json::array();
  for (const auto& c : cases) input.push_back({{"args", c.args}, {"asked", c.asked}});
  SpawnOptions o;
  o.program = test::test_python();
  o.args = {"-c", script, test::worker_resources_dir().string(), input.dump()};
  o.environment = build_child_environment({});
  auto child = ChildProcess::spawn(o);
  ASSERT_TRUE(child.ok()) << child.error();
  const auto line = (*child)->read_line(milliseconds(30000));
  ASSERT_EQ(line.outcome, IoOutcome::Ok) << (*child)->stderr_text(milliseconds(1000));
  const json got = json::parse(line.line);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i][0], cases[i].used);
    EXPECT_EQ(got[i][1], cases[i].fit);
  }
}

// On the tiny model (heads 32 wide) with the first-start KV preferences: the
// load reply reports the fitted group size, generation runs, and an MLX
// failure during generation is answered with MLX's own text, not as a request
// that is not JSON; the worker keeps serving.
TEST(WorkerKvGroupSize, ResidentWorkerOnTheTinyModel) {
  test::TempDir libs;
  auto worker = start_script("mlx_ipc_worker.py", libs);
  ASSERT_TRUE(worker);
  const std::string model = test::tiny_model_dir().string();
  auto send = [&](const json& request) {
    EXPECT_EQ(worker->write_all(request.dump() + "\n", milliseconds(5000)).outcome, IoOutcome::Ok);
    return read_reply(*worker);
  };
  const auto loaded = send({{"op", "load"}, {"model_path", model}, {"load_profile", "text"}, {"kv_bits", 4},
                            {"kv_group_size", 64}, {"quantized_kv_start", 0}});
  EXPECT_EQ(loaded["ok"], true) << loaded;
  EXPECT_EQ(loaded["kv_fit"], json({{"asked", 64}, {"used", 32}, {"head_sizes", {32}}}));
  const json messages = json::array({{{"role", "user"}, {"content", "say the words"}}});
  const struct {
    const char* name;
    json kv;
    const char* failure;  // nullptr: answers the tiny model's words
  } cases[] = {
      {"the load line's preferences", json::object(), nullptr},
      {"group size 64 asked again", {{"kv_bits", 4}, {"kv_group_size", 64}, {"quantized_kv_start", 0}}, nullptr},
      {"group size 128", {{"kv_bits", 8}, {"kv_group_size", 128}, {"quantized_kv_start", 0}}, nullptr},
      {"a bit width MLX refuses", {{"kv_bits", 7}, {"kv_group_size", 32}, {"quantized_kv_start", 0}},
       "ValueError: [quantize] The requested number of bits 7 is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json request = {{"op", "generate"}, {"messages", messages}, {"max_tokens", 12}, {"stream", false}};
    request.update(c.kv);
    const auto reply = send(request);
    if (!c.failure) {
      EXPECT_EQ(reply["ok"], true) << reply;
      EXPECT_EQ(reply["text"], "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11");
      continue;
    }
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error_code"], "ipc_error");
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.failure)) << reply;
    EXPECT_EQ(send({{"op", "ping"}}), json::parse(R"({"ok":true})"));
  }
  const auto plain = send({{"op", "load"}, {"model_path", model}, {"load_profile", "text"}});
  EXPECT_EQ(plain["ok"], true);
  EXPECT_FALSE(plain.contains("kv_fit")) << plain;
  shut_down(*worker);
}

// The answer lines of one request up to its reply (or done) line, and the
// progress counts that came before it.
struct ProgressAndReply {
  std::vector<std::int64_t> progress;
  json reply;
};

ProgressAndReply read_through_reply(ChildProcess& child) {
  ProgressAndReply out;
  for (;;) {
    const auto line = child.read_line(milliseconds(120000));
    if (line.outcome != IoOutcome::Ok) {
      ADD_FAILURE() << "no reply: " << line.error << child.stderr_text(milliseconds(1000));
      return out;
    }
    if (line.line.find_first_not_of(" \t\r\n") == std::string::npos) continue;  // the loaded line
    const auto parsed = json::parse(line.line, nullptr, false);
    if (!is_progress_line(parsed)) {
      out.reply = parsed;
      return out;
    }
    out.progress.push_back(parsed["progress"].get<std::int64_t>());
  }
}

// A long generation on real MLX shows that it runs: progress lines, counting
// up, come before the reply of a non-streamed generate and a
// batch_generate on the resident worker and of the per-request script, and
// the reply after them is whole.
TEST(WorkerProgress, ALongGenerationWritesProgressBeforeItsWholeReply) {
  static constexpr int kTokens = 16;
  test::TempDir libs;
  const std::string model = test::slow_model_dir().string();
  const json messages = json::array({{{"role", "user"}, {"content", "say the words"}}});
  auto check_progress = [](const std::vector<std::int64_t>& progress) {
    ASSERT_FALSE(progress.empty()) << "a long generation wrote nothing before its reply";
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  };

  auto worker = start_script("mlx_ipc_worker.py", libs);
  ASSERT_TRUE(worker);
  auto send = [&](const json& request) {
    EXPECT_EQ(worker->write_all(request.dump() + "\n", milliseconds(5000)).outcome, IoOutcome::Ok);
    return read_through_reply(*worker);
  };
  EXPECT_EQ(send({{"op", "load"}, {"model_path", model}}).reply["ok"], true);
  {
    SCOPED_TRACE("resident generate");
    const auto got = send({{"op", "generate"}, {"messages", messages}, {"max_tokens", kTokens}, {"stream", false}});
    check_progress(got.progress);
    EXPECT_EQ(got.reply["ok"], true) << got.reply;
    EXPECT_EQ(got.reply["completion_tokens"], kTokens) << got.reply;
  }
  {
    SCOPED_TRACE("resident batch_generate");
    const json item = {{"messages", messages}, {"max_tokens", kTokens}};
    json a = item, b = item;
    a["id"] = "a";
    b["id"] = "b";
    const auto got = send({{"op", "batch_generate"}, {"items", {a, b}}});
    check_progress(got.progress);
    ASSERT_EQ(got.reply["ok"], true) << got.reply;
    for (const auto& row : got.reply["results"]) EXPECT_EQ(row["completion_tokens"], kTokens) << row;
  }
  shut_down(*worker);

  SCOPED_TRACE("per-request script");
  auto chat = start_script("mlx_ipc_chat.py", libs);
  ASSERT_TRUE(chat);
  const json request = {{"model_path", model}, {"messages", messages}, {"max_tokens", kTokens}};
  ASSERT_EQ(chat->write_all(request.dump(), milliseconds(5000)).outcome, IoOutcome::Ok);
  chat->close_stdin();
  const auto got = read_through_reply(*chat);
  check_progress(got.progress);
  EXPECT_EQ(got.reply["ok"], true) << got.reply;
  EXPECT_EQ(got.reply["completion_tokens"], kTokens) << got.reply;
  EXPECT_TRUE(chat->wait_for(milliseconds(30000)));
}


// Makes every fourth evaluation of MLX take 1.2 s, as a step of a large model
// on a busy machine can: imported by Python at start-up from PYTHONPATH.
constexpr const char* kSlowSteps =
    "import time\n"
    "import mlx.core as mx\n"
    "calls = [0]\n"
    "def slowed(real):\n"
    "    def call(*args, **kwargs):\n"
    "        calls[0] += 1\n"
    "        if calls[0] % 4 == 0:\n"
    "            time.sleep(1.2)\n"
    "        return real(*args, **kwargs)\n"
    "    return call\n"
    "mx.eval = slowed(mx.eval)\n"
    "mx.async_eval = slowed(mx.async_eval)\n";

// The longest silence between two lines of one answer, from `from` (the
// request written) to its reply or done line, which is returned too.
struct Silence {
  milliseconds longest{0};
  json reply;
};

Silence longest_silence(ChildProcess& child, std::chrono::steady_clock::time_point from) {
  Silence out;
  auto last = from;
  for (;;) {
    const auto line = child.read_line(milliseconds(60000));
    const auto now = std::chrono::steady_clock::now();
    if (line.outcome != IoOutcome::Ok) {
      ADD_FAILURE() << "no reply: " << line.error << child.stderr_text(milliseconds(1000));
      return out;
    }
    // The model's load before the loaded line is bounded by the load's own time-out.
    if (line.line.find_first_not_of(" \t\r\n") == std::string::npos) {
      last = now;
      continue;
    }
    out.longest = std::max(out.longest, std::chrono::duration_cast<milliseconds>(now - last));
    last = now;
    const auto parsed = json::parse(line.line, nullptr, false);
    if (parsed.contains("delta") || is_progress_line(parsed)) continue;
    out.reply = parsed;
    return out;
  }
}

// One step of the model can take longer than the smallest read time-out (1 s)
// on a busy machine; every road still writes a line well within it while that
// step computes, and the answer is whole.
TEST(WorkerProgress, AStepLongerThanTheSmallestReadTimeOutIsNoSilence) {
  test::TempDir libs;
  // The beat's span is cut to 2.5 s so that the answers below run past it:
  // lines of the answer's own (a stream's text) count as its progress too.
  // It stays above a slowed step and the next one on a busy machine, whose
  // own progress lines come that far apart.
  test::write_file(libs / "sitecustomize.py",
                   std::string(kSlowSteps) + "import sys\nsys.path.insert(0, r'" +
                       test::worker_resources_dir().string() +
                       "')\nimport mlx_ipc_common\nmlx_ipc_common.BEAT_SPAN = 2.5\n");
  const std::string model = test::tiny_model_dir().string();
  const json messages = json::array({{{"role", "user"}, {"content", "say the words"}}});
  static constexpr int kTokens = 10;
  const json item = {{"messages", messages}, {"max_tokens", kTokens}};
  const auto check = [](const Silence& got, bool done) {
    EXPECT_LT(got.longest, milliseconds(1000)) << "the worker was silent for " << got.longest.count() << " ms";
    EXPECT_EQ(got.reply[done ? "done" : "ok"], true) << got.reply;
    EXPECT_EQ(got.reply["completion_tokens"], kTokens) << got.reply;
  };

  auto worker = start_loaded_worker(libs, model);
  ASSERT_TRUE(worker);
  const struct {
    const char* name;
    json request;
    bool done;
  } resident[] = {
      {"resident generate",
       {{"op", "generate"}, {"messages", messages}, {"max_tokens", kTokens}, {"stream", false}},
       false},
      {"resident batch_generate", {{"op", "batch_generate"}, {"items", {item}}}, false},
      {"resident stream",
       {{"op", "generate"}, {"rid", "7"}, {"messages", messages}, {"max_tokens", kTokens}, {"stream", true}},
       true},
  };
  for (const auto& c : resident) {
    SCOPED_TRACE(c.name);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(worker->write_all(c.request.dump() + "\n", milliseconds(5000)).outcome, IoOutcome::Ok);
    auto got = longest_silence(*worker, sent);
    if (c.name == std::string("resident batch_generate")) {
      ASSERT_EQ(got.reply["results"].size(), 1u) << got.reply;
      got.reply["completion_tokens"] = got.reply["results"][0]["completion_tokens"];
    }
    check(got, c.done);
  }
  // Nothing is written while the worker waits for its next request: the
  // reply to a ping is the next line.
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(worker->write_all("{\"op\":\"ping\"}\n", milliseconds(5000)).outcome, IoOutcome::Ok);
  const auto pong = worker->read_line(milliseconds(30000));
  EXPECT_EQ(pong.line, R"({"ok":true})");
  shut_down(*worker);

  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "per-request stream" : "per-request chat");
    auto chat = start_script("mlx_ipc_chat.py", libs);
    ASSERT_TRUE(chat);
    const json request = {{"model_path", model}, {"messages", messages}, {"max_tokens", kTokens}, {"stream", stream}};
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(chat->write_all(request.dump(), milliseconds(5000)).outcome, IoOutcome::Ok);
    chat->close_stdin();
    check(longest_silence(*chat, sent), stream);
    EXPECT_TRUE(chat->wait_for(milliseconds(30000)));
  }
}


// A storm of streams on the resident worker, with cancels, while every
// evaluation of MLX is slowed so that the beat repeats lines between the
// steps: no line carrying a stream's id follows that stream's done line (a
// stale beat would count as the worker's activity long after the stream).
// Each round's lines are written together; some streams are cancelled in
// that same write, right after a later stream joined (the beat's line is the
// later one's, then the cancelled one's), others once their first text came.
TEST(WorkerProgress, NoLineOfAStreamFollowsItsEnd) {
  test::TempDir libs;
  test::write_file(libs / "sitecustomize.py",
                   "import time\n"
                   "import mlx.core as mx\n"
                   "def slowed(real):\n"
                   "    def call(*args, **kwargs):\n"
                   "        time.sleep(0.15)\n"
                   "        return real(*args, **kwargs)\n"
                   "    return call\n"
                   "mx.eval = slowed(mx.eval)\n"
                   "mx.async_eval = slowed(mx.async_eval)\n");
  auto worker = start_loaded_worker(libs, test::tiny_model_dir().string());
  ASSERT_TRUE(worker);
  struct Stream {
    std::string rid;
    enum { Run, CancelAtOnce, CancelOnText } fate;
  };
  const std::vector<std::vector<Stream>> rounds = {
      {{"b1", Stream::Run}, {"a1", Stream::CancelAtOnce}},
      {{"b2", Stream::Run}, {"a2", Stream::CancelOnText}, {"c2", Stream::CancelAtOnce}, {"d2", Stream::Run}},
      {{"b3", Stream::CancelOnText}, {"a3", Stream::Run}, {"c3", Stream::CancelOnText}, {"d3", Stream::CancelAtOnce},
       {"e3", Stream::Run}, {"f3", Stream::CancelOnText}},
  };
  std::set<std::string> ended;
  std::vector<std::string> after_end;  // lines of a stream after its done line
  auto take = [&](const std::string& raw) {
    const auto parsed = json::parse(raw, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("rid")) return json();
    const auto rid = parsed["rid"].get<std::string>();
    if (ended.contains(rid)) after_end.push_back(raw);
    if (parsed.contains("done") || parsed.contains("error")) ended.insert(rid);
    return parsed;
  };
  for (const auto& round : rounds) {
    std::string lines;
    std::set<std::string> waiting, cancel_on_text;
    for (const auto& stream : round) {
      const json messages = json::array({{{"role", "user"}, {"content", "say the words " + stream.rid}}});
      lines += json({{"op", "generate"}, {"rid", stream.rid}, {"messages", messages}, {"max_tokens", 8},
                     {"stream", true}})
                   .dump() +
               "\n";
      if (stream.fate == Stream::CancelAtOnce) lines += json({{"op", "cancel"}, {"rid", stream.rid}}).dump() + "\n";
      if (stream.fate == Stream::CancelOnText) cancel_on_text.insert(stream.rid);
      waiting.insert(stream.rid);
    }
    ASSERT_EQ(worker->write_all(lines, milliseconds(5000)).outcome, IoOutcome::Ok);
    while (!waiting.empty()) {
      const auto line = worker->read_line(milliseconds(60000));
      ASSERT_EQ(line.outcome, IoOutcome::Ok) << line.error << worker->stderr_text(milliseconds(1000));
      const auto parsed = take(line.line);
      if (!parsed.is_object()) continue;
      const auto rid = parsed["rid"].get<std::string>();
      if (parsed.contains("delta") && cancel_on_text.erase(rid) > 0) {
        const auto cancel = json({{"op", "cancel"}, {"rid", rid}}).dump() + "\n";
        ASSERT_EQ(worker->write_all(cancel, milliseconds(5000)).outcome, IoOutcome::Ok);
      }
      if (parsed.contains("done") || parsed.contains("error")) {
        EXPECT_EQ(parsed["done"], true) << line.line;
        waiting.erase(rid);
      }
    }
  }
  // Whatever was still written after the last end comes before the ping's answer.
  ASSERT_EQ(worker->write_all("{\"op\":\"ping\"}\n", milliseconds(5000)).outcome, IoOutcome::Ok);
  for (;;) {
    const auto line = worker->read_line(milliseconds(30000));
    ASSERT_EQ(line.outcome, IoOutcome::Ok) << line.error;
    if (line.line == R"({"ok":true})") break;
    take(line.line);
  }
  EXPECT_TRUE(after_end.empty()) << after_end.size() << " lines after their stream's end, the first: "
                                 << after_end.front();
  shut_down(*worker);
}

// Streams written to the resident worker in one write start generating
// together, however late the thread that reads them is to hand over each line:
// here it sleeps after every hand-over, and the first stream would otherwise
// run to its end alone.
TEST(WorkerStreamBatch, StreamsWrittenTogetherStartTogether) {
  test::TempDir libs;
  test::write_file(libs / "sitecustomize.py",
                   "import queue, threading, time\n"
                   "real_put = queue.Queue.put\n"
                   "def put(self, *args, **kwargs):\n"
                   "    real_put(self, *args, **kwargs)\n"
                   "    if threading.current_thread() is not threading.main_thread():\n"
                   "        time.sleep(0.5)\n"
                   "queue.Queue.put = put\n");
  auto worker = start_loaded_worker(libs, test::tiny_model_dir().string());
  ASSERT_TRUE(worker);
  static constexpr int kStreams = 4;
  std::string lines;
  for (int i = 0; i < kStreams; ++i) {
    const json messages = json::array({{{"role", "user"}, {"content", "say the words " + std::to_string(i)}}});
    lines += json({{"op", "generate"}, {"rid", std::to_string(i)}, {"messages", messages}, {"max_tokens", 6},
                   {"stream", true}})
                 .dump() +
             "\n";
  }
  ASSERT_EQ(worker->write_all(lines, milliseconds(5000)).outcome, IoOutcome::Ok);
  // The place, among the answer lines, of each stream's first text and of its end.
  std::map<std::string, int> first_text, done;
  for (int place = 0; static_cast<int>(done.size()) < kStreams; ++place) {
    const auto line = worker->read_line(milliseconds(60000));
    ASSERT_EQ(line.outcome, IoOutcome::Ok) << line.error << worker->stderr_text(milliseconds(1000));
    const auto parsed = json::parse(line.line, nullptr, false);
    ASSERT_TRUE(parsed.contains("rid")) << line.line;
    const auto rid = parsed["rid"].get<std::string>();
    if (parsed.contains("delta")) first_text.try_emplace(rid, place);
    if (parsed.contains("done") || parsed.contains("error")) {
      EXPECT_EQ(parsed["done"], true) << line.line;
      done.emplace(rid, place);
    }
  }
  ASSERT_EQ(first_text.size(), static_cast<std::size_t>(kStreams));
  const auto last_first = std::ranges::max(first_text | std::views::values);
  const auto first_done = std::ranges::min(done | std::views::values);
  EXPECT_LT(last_first, first_done) << "a stream ended before every stream had its first text";
  shut_down(*worker);
}

// Holds a batch for 0.3 s after it chose the rows it reads and before it reads
// their prompts: a cancel 5 or 50 ms after the batch line then removes a row
// whose prompt was never read. Imported by Python at start-up from PYTHONPATH.
constexpr const char* kSlowRowStart =
    "import builtins, time\n"
    "real_import = builtins.__import__\n"
    "def slowed_import(name, *args, **kwargs):\n"
    "    module = real_import(name, *args, **kwargs)\n"
    "    if name == 'mlx_ipc_common' and not hasattr(module, 'slowed'):\n"
    "        inner = module._read_together\n"
    "        def read_together(*a, **k):\n"
    "            time.sleep(0.3)\n"
    "            return inner(*a, **k)\n"
    "        module._read_together, module.slowed = read_together, True\n"
    "    return module\n"
    "builtins.__import__ = slowed_import\n";

// A row of a batch_generate line whose caller left is cancelled by a
// cancel_rows line naming the batch, whenever that comes: in the same write
// as the batch line (the worker's reading thread takes it before the batch
// begins), 5 or 50 ms after it (before its prompt is read), 500 ms after it
// (generating). The cancelled row, asked for far more tokens than the others,
// comes back empty within a small factor of the time the others take alone,
// and their answers are whole. On the endless slow model, and on the tiny
// vision-language model loaded as such, whose rows run one after another.
TEST(WorkerBatchCancel, ARowCancelledAtAnyMomentComesBackEmptyAndTheOthersWhole) {
  static constexpr int kTokens = 16;
  static constexpr int kLongTokens = 4096;
  static constexpr double kFactor = 4.0;
  struct Model {
    const char* name;
    std::string path;
    const char* profile;
    std::vector<int> delays_ms;  // -1: in the batch line's own write
  };
  const Model models[] = {
      {"text", test::slow_model_dir().string(), "text", {-1, 5, 50, 500}},
      // Its answers are short whatever the limit: only a cancel that comes
      // before its row starts shows.
      {"vision", test::tiny_vlm_dir().string(), "vlm", {-1}},
  };
  const json messages = json::array({{{"role", "user"}, {"content", "say the words"}}});
  auto item = [&](const char* id, int max_tokens) {
    return json({{"id", id}, {"messages", messages}, {"max_tokens", max_tokens}});
  };
  int batches = 0;
  auto batch_line = [&](json items) {
    return json({{"op", "batch_generate"}, {"batch_id", std::to_string(++batches)}, {"items", std::move(items)}})
        .dump();
  };
  for (const auto& m : models) {
    SCOPED_TRACE(m.name);
    test::TempDir libs;
    test::write_file(libs / "sitecustomize.py", kSlowRowStart);
    auto worker = start_loaded_worker(libs, m.path, m.profile);
    ASSERT_TRUE(worker);

    // The control: the rows that stay, alone.
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(worker->write_all(batch_line({item("b", kTokens), item("c", kTokens)}) + "\n", milliseconds(5000)).outcome,
              IoOutcome::Ok);
    const auto control = reply_by(*worker, started + std::chrono::seconds(120));
    const auto control_time = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(control["ok"], true) << control;
    ASSERT_EQ(control["results"].size(), 2u);

    for (const int delay : m.delays_ms) {
      SCOPED_TRACE("cancel " + (delay < 0 ? std::string("with the batch line") : std::to_string(delay) + " ms after"));
      const auto line = batch_line({item("a", kLongTokens), item("b", kTokens), item("c", kTokens)});
      const auto cancel =
          json({{"op", "cancel_rows"}, {"batch_id", std::to_string(batches)}, {"ids", {"a"}}}).dump() + "\n";
      started = std::chrono::steady_clock::now();
      if (delay < 0) {
        ASSERT_EQ(worker->write_all(line + "\n" + cancel, milliseconds(5000)).outcome, IoOutcome::Ok);
      } else {
        ASSERT_EQ(worker->write_all(line + "\n", milliseconds(5000)).outcome, IoOutcome::Ok);
        std::this_thread::sleep_for(milliseconds(delay));
        ASSERT_EQ(worker->write_all(cancel, milliseconds(5000)).outcome, IoOutcome::Ok);
      }
      const auto reply = reply_by(
          *worker, started + std::chrono::ceil<milliseconds>(kFactor * control_time) + std::chrono::seconds(1));
      ASSERT_FALSE(reply.is_null()) << "no answer within " << kFactor << " times the control's "
                                    << std::chrono::duration_cast<milliseconds>(control_time).count() << " ms";
      ASSERT_EQ(reply["ok"], true) << reply;
      const auto& rows = reply["results"];
      ASSERT_EQ(rows.size(), 3u) << reply;
      EXPECT_EQ(rows[0]["id"], "a");
      EXPECT_EQ(rows[0]["text"], "") << rows[0];
      EXPECT_EQ(rows[0]["finish_reason"], "cancelled") << rows[0];
      EXPECT_LT(rows[0]["completion_tokens"].get<int>(), kLongTokens) << rows[0];
      for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(rows[i]["ok"], true) << rows[i];
        EXPECT_EQ(rows[i]["text"], control["results"][i - 1]["text"]) << rows[i];
        EXPECT_EQ(rows[i]["finish_reason"], control["results"][i - 1]["finish_reason"]) << rows[i];
      }
    }
    worker->terminate();
  }
}


// Makes every step of reading a prompt take at least 0.2 s more, on text
// models and in mlx_vlm (whose first request reads 32 tokens a step): with
// small steps a long prompt then takes far longer to read than the bound the
// program gives a cancel. Imported by Python at start-up from PYTHONPATH.
constexpr const char* kSlowPromptSteps =
    "import builtins, sys, time\n"
    "real_import = builtins.__import__\n"
    "def slowed(inner):\n"
    "    def slow(*a, **k):\n"
    "        time.sleep(0.2)\n"
    "        return inner(*a, **k)\n"
    "    return slow\n"
    "def slowed_import(name, *args, **kwargs):\n"
    "    module = real_import(name, *args, **kwargs)\n"
    "    common = sys.modules.get('mlx_ipc_common')\n"
    "    if hasattr(common, 'PromptReader') and not hasattr(common, 'slowed'):\n"
    "        common.PromptReader.step, common.slowed = slowed(common.PromptReader.step), True\n"
    "    generate = sys.modules.get('mlx_vlm.generate')\n"
    "    inner = getattr(generate, 'maybe_quantize_kv_cache', None)\n"
    "    if inner is not None and not hasattr(generate, 'slowed'):\n"
    "        generate.maybe_quantize_kv_cache, generate.slowed = slowed(inner), True\n"
    "    return module\n"
    "builtins.__import__ = slowed_import\n";

// Work whose callers all left while their long prompts are being read ends
// at the next step of reading, not once every prompt has been read: a batch
// whose rows are all cancelled answers with every row empty, and a lone
// request answers its cancelled answer, well within the bound the program
// gives a cancel; the worker then answers the next request. On the tiny text
// model, and on the tiny vision-language model, whose rows run one after
// another.
TEST(WorkerBatchCancel, WorkWhoseCallersLeftStopsReadingItsLongPrompts) {
  std::string long_prompt;
  for (int i = 0; i < 3000; ++i) long_prompt += "say the ";
  const json messages = json::array({{{"role", "user"}, {"content", long_prompt}}});
  auto item = [&](const char* id) { return json({{"id", id}, {"messages", messages}, {"max_tokens", 16}}); };
  const json batch = {{"op", "batch_generate"},
                      {"batch_id", "b1"},
                      {"prefill_step_size", 16},
                      {"items", {item("a"), item("b"), item("c")}}};
  const json batch_cancel = {{"op", "cancel_rows"}, {"batch_id", "b1"}, {"ids", {"a", "b", "c"}}};
  const json lone = {{"op", "generate"}, {"alone", true}, {"rid", "r1"}, {"messages", messages}, {"max_tokens", 16}};
  const json lone_cancel = {{"op", "cancel"}, {"rid", "r1"}};
  struct Exchange {
    const char* name;
    json request;
    json cancel;
  };
  struct Model {
    const char* name;
    std::string path;
    const char* profile;
    std::vector<Exchange> exchanges;
  };
  const Model models[] = {
      {"text", test::tiny_model_dir().string(), "text",
       {{"a batch of three", batch, batch_cancel}, {"a lone request", lone, lone_cancel}}},
      {"vision", test::tiny_vlm_dir().string(), "vlm", {{"a batch of three", batch, batch_cancel}}},
  };
  for (const auto& m : models) {
    SCOPED_TRACE(m.name);
    test::TempDir libs;
    test::write_file(libs / "sitecustomize.py", kSlowPromptSteps);
    auto worker = start_loaded_worker(libs, m.path, m.profile);
    ASSERT_TRUE(worker);
    for (const auto& c : m.exchanges) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(worker->write_all(c.request.dump() + "\n", milliseconds(5000)).outcome, IoOutcome::Ok);
      // Its first sign of life comes once its prompts are being read.
      const auto first = worker->read_line(milliseconds(30000));
      ASSERT_EQ(first.outcome, IoOutcome::Ok) << first.error << worker->stderr_text(milliseconds(1000));
      ASSERT_TRUE(is_progress_line(json::parse(first.line, nullptr, false))) << first.line;
      std::this_thread::sleep_for(milliseconds(500));
      const auto cancelled_at = std::chrono::steady_clock::now();
      ASSERT_EQ(worker->write_all(c.cancel.dump() + "\n", milliseconds(5000)).outcome, IoOutcome::Ok);
      const auto reply = reply_by(*worker, cancelled_at + kCancelAnswerBound);
      ASSERT_FALSE(reply.is_null()) << "not answered within " << kCancelAnswerBound.count() << " ms of the cancel";
      if (c.request["op"] == "batch_generate") {
        ASSERT_EQ(reply["ok"], true) << reply;
        ASSERT_EQ(reply["results"].size(), 3u) << reply;
        for (const auto& row : reply["results"]) {
          EXPECT_EQ(row["text"], "") << row;
          EXPECT_EQ(row["finish_reason"], "cancelled") << row;
        }
      } else {
        EXPECT_EQ(reply["rid"], "r1") << reply;
        EXPECT_EQ(reply["cancelled"], true) << reply;
      }
    }
    const json next = {{"op", "generate"}, {"messages", json::array({{{"role", "user"}, {"content", "say"}}})},
                       {"max_tokens", 4}};
    ASSERT_EQ(worker->write_all(next.dump() + "\n", milliseconds(5000)).outcome, IoOutcome::Ok);
    EXPECT_EQ(read_reply(*worker)["ok"], true);
    shut_down(*worker);
  }
}

}  // namespace
}  // namespace norvix
