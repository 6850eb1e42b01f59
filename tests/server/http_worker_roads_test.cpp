// Failing workers over real HTTP against the fake workers, on the resident
// and the per-request road, streamed and not: refusals of a request's own
// input under concurrency, the model-load and read bounds, a worker that died
// or was stopped while idle, and the code every error answer carries.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/chat_harness.h"
#include "support/mlx_fixture.h"
#include "support/slowed_steps.h"
#include "support/temp_dir.h"
#include "support/worker_hold.h"

namespace norvix::test {
namespace {

using nlohmann::json;

json route_metrics(const ChatServer& server) {
  const auto reply = http_request(server.port(), "GET", "/api/v1/runtime", json_headers(server.key()));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return json::parse(reply.body)["inference"]["mlxRouteMetrics"];
}

int resident_pid(const ChatServer& server) { return probe(server.port(), "/__test/resident")["pid"].get<int>(); }

int retry_attempts(const ChatServer& server) {
  return probe(server.port(), "/__test/admission")["timeout_retry_attempts"].get<int>();
}

// What one chat got: the status, the answer's text and the error (null when none).
struct Outcome {
  int status = 0;
  std::string text;
  json error;
};

Outcome chat(const ChatServer& server, const std::string& content, bool stream) {
  Outcome out;
  if (!stream) {
    const auto reply = post_chat(server.port(), server.key(), chat_body(content, false));
    out.status = reply.status;
    const auto body = json::parse(reply.body, nullptr, false);
    if (reply.status == 200 && !body.is_discarded()) out.text = body["choices"][0]["message"]["content"];
    if (reply.status != 200 && !body.is_discarded()) out.error = body["error"];
    return out;
  }
  HttpConnection conn(server.port());
  conn.send(build_request("POST", "/v1/chat/completions", json_headers(server.key()), chat_body(content, true)));
  out.status = conn.read_head().status;
  if (out.status != 200) return out;
  const auto events = read_events(conn);
  out.text = events.text();
  out.error = events.error();
  return out;
}

std::string road_name(bool stream) { return stream ? "streamed" : "not streamed"; }

// One legacy completion (never streamed): its status, text and error.
Outcome complete(const ChatServer& server, const std::string& prompt) {
  Outcome out;
  const auto reply = http_request(server.port(), "POST", "/v1/completions", json_headers(server.key()),
                                  json{{"model", kServedModel}, {"prompt", prompt}}.dump());
  out.status = reply.status;
  const auto body = json::parse(reply.body, nullptr, false);
  if (reply.status == 200 && !body.is_discarded()) out.text = body["choices"][0]["text"];
  if (reply.status != 200 && !body.is_discarded()) out.error = body["error"];
  return out;
}

// The HTTP roads an answer can take: chat streamed or not, and completions.
enum class Api { Chat, ChatStream, Completions };
constexpr Api kApis[] = {Api::Chat, Api::ChatStream, Api::Completions};
const char* api_name(Api api) {
  return api == Api::Chat ? "chat" : api == Api::ChatStream ? "chat stream" : "completions";
}
Outcome ask(const ChatServer& server, Api api, const std::string& content) {
  return api == Api::Completions ? complete(server, content) : chat(server, content, api == Api::ChatStream);
}

// Eight clients sending a request the worker refuses for its own input (a
// picture it cannot decode answers "mlx_vlm_runtime"), beside clients with
// good requests: each refusal is answered at once, the good requests get
// their answers, and the resident worker neither restarts nor hands a
// request to a per-request child (which would load the model again).
TEST(HttpWorkerRefusal, ConcurrentRefusalsCostNoSecondRoadAndNoRestart) {
  // Pictures never ride the non-streamed micro-batch; nor do these requests.
  ChatServer server({{"VESMAR_LEGACY_NONSTREAM_MICROBATCH", "0"},
                     {"OLLAMA_NUM_PARALLEL", "16"},
                     {"OLLAMA_MAX_QUEUE", "16"}});
  ASSERT_EQ(chat(server, "route warm", false).text, "resident:route warm");
  const int pid = resident_pid(server);
  ASSERT_GT(pid, 0);
  constexpr int kRefused = 8, kGood = 4;
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(road_name(stream));
    const auto before = route_metrics(server);
    std::vector<std::future<Outcome>> refused, good;
    for (int i = 0; i < kRefused; ++i)
      refused.push_back(std::async(std::launch::async, [&] { return chat(server, "error mlx_vlm_runtime", stream); }));
    for (int i = 0; i < kGood; ++i) {
      good.push_back(std::async(std::launch::async,
                                [&, i] { return chat(server, "route good " + std::to_string(i), stream); }));
    }
    for (auto& f : refused) {
      const auto o = f.get();
      if (!stream) {
        EXPECT_EQ(o.status, 400) << o.text << o.error;
      }
      ASSERT_TRUE(o.error.is_object()) << "answered instead of refused: " << o.text;
      EXPECT_EQ(o.error.value("code", ""), "mlx_vlm_runtime") << o.error;
      EXPECT_EQ(o.error.value("type", ""), "invalid_request_error") << o.error;
    }
    for (int i = 0; i < kGood; ++i) {
      const auto o = good[i].get();
      EXPECT_EQ(o.status, 200);
      EXPECT_EQ(o.text, "resident:route good " + std::to_string(i)) << o.error;
    }
    EXPECT_EQ(resident_pid(server), pid) << "the resident worker was restarted";
    const auto after = route_metrics(server);
    for (const char* counter : {"subprocessBlockingCalls", "subprocessStreamCalls", "residentToSubprocessFallbacks"})
      EXPECT_EQ(after[counter], before[counter]) << counter << " moved: a refusal went on to a per-request child";
    EXPECT_EQ(after["mlxVlmRuntimeErrors"].get<int>() - before["mlxVlmRuntimeErrors"].get<int>(), kRefused);
    EXPECT_EQ(probe(server.port(), "/__test/resident")["error_streak"], 0);
  }
  EXPECT_EQ(server.harness().log().find("spawning for"), server.harness().log().rfind("spawning for"))
      << "a second worker was spawned";
}

// The read time-out (here 1 s) bounds every silence after a model is loaded:
// past it the request is answered 504 "ipc_read_timeout", never run again on
// another road or by the time-out retry. The load before it has a bound of
// its own, long enough for a slow load.
TEST(HttpWorkerBounds, ReadTimeOutAnswers504AndALoadIsNotCut) {
  struct Case {
    const char* name;
    bool resident;
    bool stream;
    std::string content;
    std::string answer;  // empty: a 504 "ipc_read_timeout" is expected
  };
  const std::vector<Case> cases = {
      {"resident, silent after its load", true, false, "late 3", ""},
      {"resident stream, silent after its load", true, true, "late 3", ""},
      {"per-request, silent after its load", false, false, "loadedsleep:3", ""},
      {"per-request stream, silent after its load", false, true, "loadedsleep:3", ""},
      {"per-request, a slow load", false, false, "sleep:2.5", "echo:sleep:2.5"},
      {"per-request stream, a slow load", false, true, "sleep:2.5", "echo:sleep:2.5"},
  };
  for (const bool resident : {true, false}) {
    ChatServer server({{"VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "1000"},
                       {"VESMAR_LEGACY_IPC_LOAD_TIMEOUT_MS", "60000"},
                       {"VESMAR_LEGACY_NONSTREAM_MICROBATCH", "0"},
                       {"VESMAR_TIMEOUT_RETRY_INITIAL_BACKOFF_MS", "20"},
                       {"VESMAR_MLX_RESIDENT", resident ? std::optional<std::string>() : std::optional<std::string>("0")}});
    for (const auto& c : cases) {
      if (c.resident != resident) continue;
      SCOPED_TRACE(c.name);
      const auto metrics = route_metrics(server);
      const int retries = retry_attempts(server);
      const auto o = chat(server, c.content, c.stream);
      if (!c.answer.empty()) {
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.text, c.answer) << o.error;
        EXPECT_TRUE(o.error.is_null()) << o.error;
        continue;
      }
      if (!c.stream) {
        EXPECT_EQ(o.status, 504) << o.text;
      }
      ASSERT_TRUE(o.error.is_object()) << "answered past the read time-out: " << o.text;
      EXPECT_EQ(o.error.value("type", ""), "timeout") << o.error;
      EXPECT_EQ(o.error.value("code", ""), "ipc_read_timeout") << o.error;
      EXPECT_EQ(retry_attempts(server), retries) << "the request ran again after its read time-out";
      const auto after = route_metrics(server);
      EXPECT_EQ(after["residentToSubprocessFallbacks"], metrics["residentToSubprocessFallbacks"]);
      if (resident) {
        EXPECT_EQ(after["subprocessBlockingCalls"], metrics["subprocessBlockingCalls"]) << "fell back to a child";
        EXPECT_EQ(after["subprocessStreamCalls"], metrics["subprocessStreamCalls"]) << "fell back to a child";
      }
    }
  }
}

// A worker that shows progress (a long generation) is never cut by the read
// time-out (here 1 s): on every road its answer comes three read time-outs
// later. The wall clock still bounds the whole: an answer still in progress
// when it runs out (here 3 s) is 504 "inference_timeout", and its resident
// exchange ends then, so the resident worker serves the next request at once.
TEST(HttpWorkerBounds, ProgressOutlastsTheReadTimeOutButNotTheWallClock) {
  for (const bool resident : {true, false}) {
    SCOPED_TRACE(resident ? "resident" : "per-request");
    const auto road = resident ? std::optional<std::string>() : std::optional<std::string>("0");
    // Per-request children take "verb:seconds", the resident worker "verb seconds".
    const std::string work = resident ? "work " : "work:";
    {
      ChatServer server({{"VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "1000"}, {"VESMAR_MLX_RESIDENT", road}});
      for (const auto api : kApis) {
        SCOPED_TRACE(api_name(api));
        const auto o = ask(server, api, work + "3");
        EXPECT_EQ(o.status, 200);
        EXPECT_TRUE(o.error.is_null()) << o.error;
        EXPECT_EQ(o.text, "echo:" + work + "3");
      }
    }
    ChatServer server({{"VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "1000"},
                       {"VESMAR_CHAT_TIMEOUT_SECS", "3"},
                       {"VESMAR_MLX_RESIDENT", road}});
    for (const auto api : {Api::Chat, Api::Completions}) {
      SCOPED_TRACE(api_name(api));
      const auto o = ask(server, api, work + "60");
      EXPECT_EQ(o.status, 504) << o.text;
      EXPECT_EQ(o.error.value("code", ""), "inference_timeout") << o.error;
      if (!resident) continue;
      const auto next = ask(server, api, "route next");
      EXPECT_EQ(next.status, 200) << next.error;
      EXPECT_EQ(next.text, "resident:route next");
    }
  }
}

// An interpreter that stands in for the test's Python: its check that mlx_lm
// imports (the first request's choice of interpreter) takes `check_secs`;
// every other command runs the real interpreter.
std::filesystem::path slow_checking_python(const TempDir& scratch, int check_secs) {
  const auto path = scratch.path() / "python";
  write_file(path, "#!/bin/sh\nif [ \"$1\" = -c ] && [ \"$2\" = 'import mlx_lm' ]; then sleep " +
                       std::to_string(check_secs) + "; exit 0; fi\nexec '" + test_python() + "' \"$@\"\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// On the per-request road a request cut by the wall clock (here 3 s) is 504
// "inference_timeout", and the next request, sent at once, gets its answer:
// chat streamed and not, and completions. The first request is cut while the
// interpreter is still being chosen (a check of 4 s): the next one waits for
// that check instead of starting its own, which would outlast its wall clock
// too. A request cut while its child generates has that child stopped.
TEST(HttpWorkerBounds, AfterAWallClockCutThePerRequestRoadAnswersTheNextRequest) {
  for (const auto api : kApis) {
    SCOPED_TRACE(api_name(api));
    TempDir scratch;
    const auto pid_file = scratch.path() / "worker-pid";
    ChatServer server({{"VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "1000"},
                       {"VESMAR_CHAT_TIMEOUT_SECS", "3"},
                       {"VESMAR_MLX_RESIDENT", "0"},
                       {"VESMAR_PYTHON", slow_checking_python(scratch, 4).string()},
                       {"FAKE_WORKER_PID_FILE", pid_file.string()}});
    for (const bool generating : {false, true}) {
      SCOPED_TRACE(generating ? "cut while its child generates" : "cut while the interpreter is checked");
      std::filesystem::remove(pid_file);
      const auto cut = ask(server, api, "work:60");
      if (api != Api::ChatStream) {
        EXPECT_EQ(cut.status, 504) << cut.text;
      }
      EXPECT_EQ(cut.error.value("code", ""), "inference_timeout") << cut.error << cut.text;
      int pid = 0;
      std::ifstream(pid_file) >> pid;
      const auto next = ask(server, api, "route next");
      EXPECT_EQ(next.status, 200);
      EXPECT_TRUE(next.error.is_null()) << next.error;
      EXPECT_EQ(next.text, "per-request:route next");
      if (!generating) continue;
      ASSERT_GT(pid, 0) << "the cut request's child never started";
      EXPECT_TRUE(WorkerHold::wait_gone(pid)) << "the cut request's child generates on";
    }
  }
}

// A worker on real MLX, with a model slow enough that the smallest answer
// the server allows (64 tokens) takes several read time-outs (here 1 s), and
// a prompt long enough that reading it at once would take more than one,
// whatever the machine (the tiny endless model, each token it writes and
// each position it reads slowed), answers whole on both roads, chat streamed
// and not and completions: the prompt is read in steps that show progress
// like the tokens after it.
TEST(HttpWorkerBounds, ARealModelAnswersLongerThanTheReadTimeOut) {
  constexpr int kTokens = 64;
  // The answer takes at least 2.2 s, the prompt's 35 tokens read at once 1.7 s.
  const SlowedSteps slowed({.model_pass = 0.035, .read_position = 0.05});
  std::string prompt;
  for (int i = 0; i < 8; ++i) prompt += "say the words please ";
  for (const bool resident : {true, false}) {
    SCOPED_TRACE(resident ? "resident" : "per-request");
    EnvOverrides env = slowed.env();
    env.insert(env.end(), {{"VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "1000"},
                           {"VESMAR_MLX_RESIDENT", resident ? std::optional<std::string>() : std::optional<std::string>("0")}});
    ChatServer server(env, endless_model_dir());
    const json message = {{"role", "user"}, {"content", prompt}};
    for (const auto api : kApis) {
      SCOPED_TRACE(api_name(api));
      json body = {{"model", kServedModel}, {"max_tokens", kTokens}};
      const char* target = "/v1/completions";
      if (api == Api::Completions) {
        body["prompt"] = prompt;
      } else {
        body["messages"] = json::array({message});
        body["stream"] = api == Api::ChatStream;
        target = "/v1/chat/completions";
      }
      std::string text;
      HttpConnection conn(server.port());
      // A whole answer of a per-request worker (its start and load included)
      // can outlast the client's usual patience on a busy machine.
      conn.set_read_timeout(std::chrono::seconds(120));
      conn.send(build_request("POST", target, json_headers(server.key()), body.dump()));
      if (api == Api::ChatStream) {
        ASSERT_EQ(conn.read_head().status, 200);
        const auto events = read_events(conn);
        EXPECT_TRUE(events.error().is_null()) << events.error();
        text = events.text();
      } else {
        const auto reply = conn.read_reply();
        ASSERT_EQ(reply.status, 200) << reply.body;
        const auto answer = json::parse(reply.body);
        EXPECT_EQ(answer["choices"][0]["finish_reason"], "length") << reply.body;
        const auto& choice = answer["choices"][0];
        text = (api == Api::Chat ? choice["message"]["content"] : choice["text"]).get<std::string>();
      }
      // The model says one word per token and never stops by itself: the whole answer has them all.
      EXPECT_TRUE(text.starts_with("w0 w1 w2 ")) << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), ' '), kTokens - 1) << text;
    }
  }
}

// What one chat on real MLX got: the status, the answer's text, the finish
// reason of a non-streamed answer and the error (null when none).
struct LiveAnswer {
  int status = 0;
  std::string text;
  std::string finish;
  json error;
};

// Sends one chat with `extra` members in its body on `conn`.
void send_chat(HttpConnection& conn, const ChatServer& server, const std::string& content, int max_tokens,
               bool stream, const json& extra) {
  json body = {{"model", kServedModel},
               {"max_tokens", max_tokens},
               {"stream", stream},
               {"messages", json::array({{{"role", "user"}, {"content", content}}})}};
  body.update(extra);
  // A whole answer of the slowed model can outlast the client's usual patience on a busy machine.
  conn.set_read_timeout(std::chrono::seconds(120));
  conn.send(build_request("POST", "/v1/chat/completions", json_headers(server.key()), body.dump()));
}

// Reads the answer to the chat sent on `conn`; `started`, when given, is set
// once a stream's first text arrives.
LiveAnswer read_answer(HttpConnection& conn, bool stream, std::promise<void>* started = nullptr) {
  LiveAnswer out;
  if (!stream) {
    const auto reply = conn.read_reply();
    out.status = reply.status;
    const auto answer = json::parse(reply.body, nullptr, false);
    if (answer.is_discarded()) return out;
    if (reply.status != 200) {
      out.error = answer["error"];
      return out;
    }
    out.text = answer["choices"][0]["message"]["content"];
    out.finish = answer["choices"][0]["finish_reason"];
    return out;
  }
  out.status = conn.read_head().status;
  if (out.status != 200) return out;
  std::string buffer;
  try {
    while (const auto chunk = conn.read_chunk()) {
      buffer += *chunk;
      for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
        const auto event = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        if (!event.starts_with("data: ") || event == "data: [DONE]") continue;
        const auto data = json::parse(event.substr(6));
        if (data.contains("error")) out.error = data["error"];
        const json::json_pointer content("/choices/0/delta/content");
        if (data.contains(content) && data[content].is_string()) out.text += data[content].get<std::string>();
        if (started && !out.text.empty()) std::exchange(started, nullptr)->set_value();
      }
    }
  } catch (const std::runtime_error& e) {
    out.error = std::string("stream cut: ") + e.what();
  }
  if (started) started->set_value();
  return out;
}

// The endless model says one word per token and never stops by itself: a whole
// answer has them all.
void expect_whole(const LiveAnswer& a, int tokens) {
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_TRUE(a.error.is_null()) << a.error;
  EXPECT_TRUE(a.text.starts_with("w0 w1 w2 ")) << a.text;
  EXPECT_EQ(std::count(a.text.begin(), a.text.end(), ' '), tokens - 1) << a.text;
}

// A whole answer of the endless model cut by the stop text "w6".
void expect_stopped_at_w6(const LiveAnswer& a) {
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_TRUE(a.error.is_null()) << a.error;
  EXPECT_EQ(a.text.substr(0, a.text.find_last_not_of(' ') + 1), "w0 w1 w2 w3 w4 w5");
}

// A prompt that takes the model several read time-outs (here 1 s) to read,
// whatever the machine (the tiny endless model, each position it reads
// slowed; it reads in steps of about 0.2 s), is answered whole: a stream
// alone, one joining a stream that is already generating and a chat in one
// micro-batch with another (the other is answered whole too: reading the
// newcomer's prompt never silences the worker), and, streamed and not, with
// a quantized KV cache (the 4-bit setting the desktop's first start makes)
// and with a penalty. Every road reads the prompt in steps and shows progress
// between them (a lone request not streamed:
// ARealModelAnswersLongerThanTheReadTimeOut).
TEST(HttpWorkerBounds, APromptLongerThanTheReadTimeOutIsReadOnEveryRoad) {
  constexpr int kTokens = 64;
  // The prompt's 200 words take at least 4 s to read; each token written at
  // least 0.02 s, so a running stream's 64 go on while the next chat comes in.
  const SlowedSteps slowed({.model_pass = 0.02, .read_position = 0.02});
  std::string body;
  for (int i = 0; i < 50; ++i) body += "say the words please ";
  // Each prompt opens with one "x" more than the last: no kept cache of an
  // earlier prompt spares a request the reading.
  std::string opening;
  const auto long_prompt = [&] { return (opening += "x ") + body; };
  // Where the answer's length is not the point it stops early, which saves the test time.
  const json stop = {{"stop", {"w6"}}};
  enum class Beside { Nothing, ARunningStream, AChatInTheSameBatch };
  const struct {
    const char* name;
    json extra;
    std::string kv_cache;  // the global KV-cache setting (NORVIX_HARNESS_KV_CACHE), empty for none
    Beside beside;
    std::vector<bool> streams;
  } cases[] = {
      {"alone", stop, "", Beside::Nothing, {true}},
      {"joining a running stream", json::object(), "", Beside::ARunningStream, {true}},
      // The micro-batch takes no request with stop texts.
      {"in a micro-batch with another chat", json::object(), "", Beside::AChatInTheSameBatch, {false}},
      {"a presence penalty", {{"presence_penalty", 0.5}, {"stop", stop["stop"]}}, "", Beside::Nothing, {false, true}},
      {"4-bit KV cache", stop, "4,64,0", Beside::Nothing, {false, true}},
  };
  std::optional<ChatServer> server;
  std::string serving_kv;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!server || c.kv_cache != serving_kv) {
      server.reset();
      EnvOverrides env = slowed.env();
      env.insert(env.end(), {{"VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "1000"},
                             {"VESMAR_LEGACY_NONSTREAM_MICROBATCH_WAIT_MS", "100"}});
      if (!c.kv_cache.empty()) env.emplace_back("NORVIX_HARNESS_KV_CACHE", c.kv_cache);
      server.emplace(env, endless_model_dir());
      serving_kv = c.kv_cache;
    }
    for (const bool stream : c.streams) {
      SCOPED_TRACE(road_name(stream));
      std::promise<void> started;
      std::future<LiveAnswer> other;
      HttpConnection other_conn(server->port()), conn(server->port());
      const auto before = probe(server->port(), "/__test/admission");
      if (c.beside == Beside::ARunningStream) {
        send_chat(other_conn, *server, "say the words", kTokens, true, json::object());
        other = std::async(std::launch::async, [&] { return read_answer(other_conn, true, &started); });
        ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
      } else if (c.beside == Beside::AChatInTheSameBatch) {
        // The worker's slot is held while both chats come in: the micro-batch
        // waits out its window for the second instead of sending the first
        // alone to an idle worker.
        HttpConnection hold(server->port());
        hold.send(build_request("POST", "/__test/hold_resident", json_headers(std::nullopt), std::string("{}")));
        ASSERT_EQ(hold.read_head().status, 200);
        ASSERT_EQ(read_events(hold, 1).data, std::vector<std::string>{"held"});
        send_chat(other_conn, *server, "say the words", kTokens, false, json::object());
        other = std::async(std::launch::async, [&] { return read_answer(other_conn, false); });
        send_chat(conn, *server, long_prompt(), kTokens, stream, c.extra);
        const auto slot =
            wait_for_probe(server->port(), "/__test/slot", [](const json& j) { return j["waiters"] == 1; });
        EXPECT_EQ(slot["waiters"], 1) << "the batch never waited for the worker";
        hold.abort();
      }
      if (c.beside != Beside::AChatInTheSameBatch) send_chat(conn, *server, long_prompt(), kTokens, stream, c.extra);
      const auto answer = read_answer(conn, stream);
      if (c.extra.contains("stop")) {
        expect_stopped_at_w6(answer);
      } else {
        expect_whole(answer, kTokens);
      }
      if (!stream) {
        EXPECT_EQ(answer.finish, c.extra.contains("stop") ? "stop" : "length");
      }
      if (other.valid()) {
        SCOPED_TRACE("the other chat");
        expect_whole(other.get(), kTokens);
      }
      if (c.beside == Beside::AChatInTheSameBatch) {
        const auto after = probe(server->port(), "/__test/admission");
        const auto moved = [&](const char* k) { return after[k].get<int>() - before[k].get<int>(); };
        EXPECT_EQ(moved("microbatch_rows"), 2);
        EXPECT_EQ(moved("microbatch_single_rows"), 0) << "the two chats were not batched";
      }
    }
  }
}

// A request that queues for the worker slot while its holder loads the model
// waits for the load (up to the load's bound), not only the read time-out,
// and is then served by that worker rather than a second load elsewhere.
TEST(HttpWorkerBounds, ARequestQueuedBehindALoadWaitsForIt) {
  WorkerHold hold;
  TempDir scratch;
  const auto hold_file = scratch.path() / "load-hold";
  ChatServer server({{"VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "1000"},
                     {"VESMAR_LEGACY_NONSTREAM_MICROBATCH", "0"},
                     {"FAKE_HOLD_DIR", hold.dir()},
                     {"FAKE_LOAD_HOLD_FILE", hold_file.string()}});
  ASSERT_EQ(chat(server, "route warm", false).text, "resident:route warm");
  // The next load holds; the worker that has the model goes away.
  std::ofstream(hold_file) << "reload";
  const int first = resident_pid(server);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(WorkerHold::wait_gone(first));
  const auto metrics = route_metrics(server);

  auto loading = std::async(std::launch::async, [&] { return chat(server, "route a", false); });
  const int loader = hold.wait_held("reload");
  ASSERT_GT(loader, 0);
  ASSERT_EQ(probe(server.port(), "/__test/slot")["waiters"], 0);
  auto queued = std::async(std::launch::async, [&] { return chat(server, "route b", false); });
  // It queues for the slot the load holds...
  const auto slot = wait_for_probe(server.port(), "/__test/slot", [](const json& s) { return s["waiters"] == 1; });
  ASSERT_EQ(slot["waiters"], 1) << "the second request never queued behind the load";
  // ... and stays there, unanswered, well past the read time-out.
  EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(2500)), std::future_status::timeout)
      << "answered while the load still held the slot";
  EXPECT_EQ(probe(server.port(), "/__test/slot")["waiters"], 1);
  hold.release("reload");
  const auto a = loading.get(), b = queued.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.text, "resident:route a") << a.error;
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.text, "resident:route b") << b.error;
  EXPECT_EQ(resident_pid(server), loader);
  EXPECT_EQ(route_metrics(server)["subprocessBlockingCalls"], metrics["subprocessBlockingCalls"]);
}

// A request that queues for the resident worker's slot waits for its turn
// within its own wall clock (here 6 s), never the read time-out (here 1 s).
// Behind an answer that shows progress for three read time-outs (a stream; a
// non-streamed answer ahead of a stream, which would otherwise join it) each
// road is answered once that answer has ended: the non-streamed micro-batch,
// the resident non-streamed road, completions and the shared stream batch.
// Behind a holder that stays, each gets its wall clock's answer, and the
// worker then serves the next request.
TEST(HttpWorkerBounds, AQueuedRequestWaitsForTheSlotWithinItsWallClock) {
  struct Road {
    const char* name;
    bool microbatch;
    Api ahead;   // the answer holding the slot
    Api queued;  // the road of the requests queued behind it
    int clients;
  };
  const std::vector<Road> roads = {
      {"micro-batch chat behind a stream", true, Api::ChatStream, Api::Chat, 1},
      {"two micro-batch chats behind a stream", true, Api::ChatStream, Api::Chat, 2},
      {"a stream behind a non-streamed answer", true, Api::Chat, Api::ChatStream, 1},
      {"resident chat behind a stream", false, Api::ChatStream, Api::Chat, 1},
      {"completions behind a stream", false, Api::ChatStream, Api::Completions, 1},
  };
  for (const bool microbatch : {true, false}) {
    ChatServer server({{"VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "1000"},
                       {"VESMAR_CHAT_TIMEOUT_SECS", "6"},
                       {"VESMAR_LEGACY_NONSTREAM_MICROBATCH", microbatch ? "1" : "0"}});
    ASSERT_EQ(chat(server, "route warm", false).text, "resident:route warm");
    for (const auto& road : roads) {
      if (road.microbatch != microbatch) continue;
      SCOPED_TRACE(road.name);
      auto ahead = std::async(std::launch::async, [&] { return ask(server, road.ahead, "work 3"); });
      const auto busy = wait_for_probe(server.port(), "/__test/slot", [](const json& s) { return s["busy"] == true; });
      ASSERT_EQ(busy["busy"], true) << "the answer ahead never took the slot";
      std::vector<std::future<Outcome>> queued;
      for (int i = 0; i < road.clients; ++i) {
        queued.push_back(std::async(std::launch::async,
                                    [&, i] { return ask(server, road.queued, "route q" + std::to_string(i)); }));
      }
      const auto first = ahead.get();
      EXPECT_EQ(first.status, 200);
      EXPECT_EQ(first.text, "echo:work 3") << first.error;
      for (int i = 0; i < road.clients; ++i) {
        const auto o = queued[i].get();
        EXPECT_EQ(o.status, 200);
        EXPECT_TRUE(o.error.is_null()) << o.error;
        // A lone chat is answered "resident:<content>", a batch row "echo:<id>:<content>".
        EXPECT_TRUE(o.text.ends_with("route q" + std::to_string(i))) << o.text;
      }
    }

    SCOPED_TRACE("behind a holder that stays");
    std::vector<Api> queued_apis = {Api::Chat, Api::Completions};
    if (microbatch) queued_apis.push_back(Api::ChatStream);
    {
      SlotHold hold(server);
      std::vector<std::future<Outcome>> queued;
      for (const auto api : queued_apis)
        queued.push_back(std::async(std::launch::async, [&, api] { return ask(server, api, "route late"); }));
      for (std::size_t i = 0; i < queued.size(); ++i) {
        SCOPED_TRACE(api_name(queued_apis[i]));
        const auto o = queued[i].get();
        if (queued_apis[i] != Api::ChatStream) {
          EXPECT_EQ(o.status, 504) << o.text;
        }
        EXPECT_EQ(o.error.value("code", ""), "inference_timeout") << o.error << o.text;
      }
      hold.release();
    }
    const auto next = chat(server, "route next", false);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.text, "resident:route next") << next.error;
  }
}

// A per-request child that has written its whole answer and then takes long
// to exit (far past the read time-out of 1 s) has its answer delivered whole
// on every road, chat streamed and not and completions, and is reaped.
TEST(HttpWorkerBounds, AnAnswerWholeBeforeASlowExitIsDelivered) {
  TempDir scratch;
  const auto pid_file = scratch.path() / "worker-pid";
  ChatServer server({{"VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "1000"},
                     {"VESMAR_MLX_RESIDENT", "0"},
                     {"FAKE_WORKER_PID_FILE", pid_file.string()}});
  for (const auto api : kApis) {
    SCOPED_TRACE(api_name(api));
    std::filesystem::remove(pid_file);
    const auto o = ask(server, api, "linger:60");
    EXPECT_EQ(o.status, 200);
    EXPECT_TRUE(o.error.is_null()) << o.error;
    EXPECT_EQ(o.text, "echo:linger:60");
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0) << "no child started";
    EXPECT_TRUE(WorkerHold::wait_gone(pid)) << "the child was not reaped";
  }
}

// A resident worker killed while idle is reaped then, without waiting for a
// request; and a stream sent right after the kill is served by a fresh worker
// (the dead one is found by its ping or is already gone), not failed.
TEST(HttpWorkerDeath, AKilledIdleWorkerIsReapedAndTheNextStreamServed) {
  ChatServer server;
  for (const bool stream_at_once : {false, true}) {
    SCOPED_TRACE(stream_at_once ? "a stream right after the kill" : "left idle");
    ASSERT_EQ(chat(server, "route warm", false).text, "resident:route warm");
    const int pid = resident_pid(server);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    if (stream_at_once) {
      const auto o = chat(server, "route after", true);
      EXPECT_EQ(o.status, 200);
      EXPECT_TRUE(o.error.is_null()) << o.error;
      EXPECT_EQ(o.text, "resident:route after");
      EXPECT_NE(resident_pid(server), pid);
    } else {
      // No request: the dead worker leaves the slot and is reaped (a zombie still counts as present).
      const auto seen = wait_for_probe(server.port(), "/__test/resident", [](const json& r) { return r["pid"] == 0; });
      EXPECT_EQ(seen["pid"], 0) << "the dead worker stayed in the slot";
      EXPECT_TRUE(WorkerHold::wait_gone(pid)) << "the dead worker was not reaped";
    }
  }
}

// A resident worker stopped while idle (SIGSTOP: it neither answers nor
// takes SIGTERM) does not hold the next request for the read time-out, set
// here far beyond the client's own 30 s bound: its ping gives up within a few
// seconds, it is killed, and a fresh worker serves the request.
TEST(HttpWorkerDeath, AStoppedIdleWorkerIsReplacedWithoutWaitingTheReadTimeOut) {
  ChatServer server(EnvOverrides{{"VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "600000"}});
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(road_name(stream));
    ASSERT_EQ(chat(server, "route warm", false).text, "resident:route warm");
    const int pid = resident_pid(server);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto o = chat(server, "route after", stream);
    EXPECT_EQ(o.status, 200);
    EXPECT_TRUE(o.error.is_null()) << o.error;
    EXPECT_EQ(o.text, "resident:route after");
    const int fresh = resident_pid(server);
    EXPECT_GT(fresh, 0);
    EXPECT_NE(fresh, pid);
    EXPECT_TRUE(WorkerHold::wait_gone(pid)) << "the stopped worker was not killed and reaped";
  }
}

// Every error answer carries its code, the event that ends a failed stream
// included: the worker's own code, or "inference_error" for a plain message.
TEST(HttpWorkerErrors, EveryErrorAnswerCarriesItsCode) {
  struct Case {
    const char* name;
    bool resident;
    bool stream;
    std::string content;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"resident stream cut by the worker's exit", true, true, "nodone", "worker_desync"},
      {"per-request child failing with its own code", false, false, "error:worker_load", "worker_load"},
      {"per-request child failing with a plain message", false, false, "exit:3", "inference_error"},
      {"per-request stream failing with a plain message", false, true, "exit:3", "inference_error"},
  };
  for (const bool resident : {true, false}) {
    ChatServer server(EnvOverrides{
        {"VESMAR_MLX_RESIDENT", resident ? std::optional<std::string>() : std::optional<std::string>("0")}});
    for (const auto& c : cases) {
      if (c.resident != resident) continue;
      SCOPED_TRACE(c.name);
      const auto o = chat(server, c.content, c.stream);
      ASSERT_TRUE(o.error.is_object()) << o.text;
      EXPECT_EQ(o.error.value("code", ""), c.code) << o.error;
      EXPECT_FALSE(o.error.value("message", "").empty());
      EXPECT_FALSE(o.error.value("type", "").empty());
    }
  }
}

}  // namespace
}  // namespace norvix::test
