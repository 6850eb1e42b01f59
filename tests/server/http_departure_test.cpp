// A client that leaves cancels its request on every non-streamed road, over
// real HTTP and real MLX with the tiny model that never ends by itself, every
// pass of it slowed (kSlowPasses): a long answer (8192 tokens, minutes on any
// machine) whose client resets or closes its connection early must not hold
// the worker, so the next normal answer comes within a small factor of the
// same answer just before (the control, measured in the same case on the same
// server; on the per-request road both load the model). The rows of a table
// with the same settings share a server. The work done for a request keeps
// its admission until it has ended (a row of a micro-batch of several gives
// it back when its caller leaves): the admission count going back to 0 shows
// that the long answer stopped. Image chats take the same endings on the tiny
// vision-language model, with a logit bias that keeps its answer going.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/chat_harness.h"
#include "support/mlx_fixture.h"
#include "support/slowed_steps.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"
#include "support/vision_chat.h"

namespace norvix::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How much longer than the control the answer after a departure may take.
constexpr double kFactor = 4.0;
constexpr int kLongTokens = 8192;
constexpr int kNormalTokens = 64;
// Each pass of the model (a token) sleeps this long first: a long answer
// outlasts every bound below by minutes whatever the machine, and a short one
// takes a fraction of a second more, mostly asleep, which a loaded machine
// does not stretch.
constexpr StepDelays kSlowPasses{.model_pass = 0.01};

enum class Leave { Reset, Close };

void leave(HttpConnection& conn, Leave how) {
  if (how == Leave::Reset) {
    conn.abort();
  } else {
    conn.close();  // an end of input, as an SDK's time-out closes its connection
  }
}

std::string body_for(const std::string& target, const std::string& content, int max_tokens,
                     const json& extra = json::object()) {
  json body = {{"model", kServedModel}, {"max_tokens", max_tokens}};
  body.update(extra);
  if (target == "/v1/completions") {
    body["prompt"] = content;
  } else {
    body["messages"] = json::array({{{"role", "user"}, {"content", content}}});
  }
  return body.dump();
}

void send(HttpConnection& conn, const ChatServer& server, const std::string& target, const std::string& content,
          int max_tokens, const json& extra = json::object()) {
  conn.send(build_request("POST", target, json_headers(server.key()), body_for(target, content, max_tokens, extra)));
}

// One answer to `body` on a fresh connection, waited for at most `patience`:
// how long it took, or nullopt when it did not come whole in time.
std::optional<Clock::duration> timed_reply(const ChatServer& server, const std::string& target,
                                           const std::string& body, std::chrono::seconds patience) {
  const auto start = Clock::now();
  HttpConnection conn(server.port());
  conn.set_read_timeout(patience);
  conn.send(build_request("POST", target, json_headers(server.key()), body));
  try {
    const auto reply = conn.read_reply();
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return std::nullopt;
  } catch (const std::runtime_error& e) {
    ADD_FAILURE() << "no answer within " << patience.count() << " s: " << e.what();
    return std::nullopt;
  }
  return Clock::now() - start;
}

// The same for a normal answer.
std::optional<Clock::duration> timed_answer(const ChatServer& server, const std::string& target,
                                            std::chrono::seconds patience, int max_tokens = kNormalTokens,
                                            const json& extra = json::object()) {
  return timed_reply(server, target, body_for(target, "say the words", max_tokens, extra), patience);
}

std::chrono::seconds patience_after(Clock::duration control) {
  return std::chrono::seconds(
      1 + static_cast<long>(kFactor * std::chrono::duration_cast<std::chrono::duration<double>>(control).count()));
}

double secs(Clock::duration d) { return std::chrono::duration_cast<std::chrono::duration<double>>(d).count(); }

// Waits until the server has admitted `n` requests.
void wait_admitted(const ChatServer& server, int n) {
  const auto a = wait_for_probe(server.port(), "/__test/admission", [n](const json& j) { return j["admitted"] == n; });
  EXPECT_EQ(a["admitted"], n);
}

// The server of a table's rows, started with the model's passes slowed and a
// row's settings, and kept for the rows after it with the same settings.
class RowServer {
 public:
  explicit RowServer(std::filesystem::path model) : model_(std::move(model)) {}
  // The server for `env`; `started`, when given, says whether it was started now.
  ChatServer& with(const EnvOverrides& env, bool* started = nullptr) {
    const bool start = !server_ || env != env_;
    if (start) {
      server_.reset();
      auto all = slowed_.env();
      all.insert(all.end(), env.begin(), env.end());
      server_.emplace(all, model_);
      env_ = env;
    }
    if (started) *started = start;
    return *server_;
  }

 private:
  SlowedSteps slowed_{kSlowPasses};
  std::filesystem::path model_;
  EnvOverrides env_;
  std::optional<ChatServer> server_;
};

// Answers `body` once the model has loaded: the load may outlast the wall
// clock on a loaded machine; it goes on without its caller, and a later
// answer finds it done.
void warm_up(const ChatServer& server, const std::string& body) {
  const auto until = Clock::now() + std::chrono::minutes(3);
  HttpReply warm;
  while (warm.status != 200 && Clock::now() < until) {
    warm = post_chat(server.port(), server.key(), body);
    if (warm.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(warm.status, 200) << warm.body;
}

struct Road {
  const char* name;
  EnvOverrides env;
  const char* target;
  Leave how;
};

// The roads that bypass the micro-batch queue, and a batch of one on it.
TEST(HttpDeparture, ALongAnswerWhoseClientLeftHoldsNoRoad) {
  const Road roads[] = {
      {"micro-batch, a batch of one, reset", {}, "/v1/chat/completions", Leave::Reset},
      {"micro-batch, a batch of one, closed", {}, "/v1/chat/completions", Leave::Close},
      {"completions, closed", {}, "/v1/completions", Leave::Close},
      {"resident worker without micro-batching, closed",
       {{"VESMAR_LEGACY_NONSTREAM_MICROBATCH", "0"}},
       "/v1/chat/completions",
       Leave::Close},
      {"per-request worker, closed",
       {{"VESMAR_MLX_RESIDENT", "0"}},
       "/v1/chat/completions",
       Leave::Close},
  };
  RowServer servers(endless_model_dir());
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const auto& server = servers.with(road.env);
    const auto control = timed_answer(server, road.target, std::chrono::seconds(300));
    ASSERT_TRUE(control.has_value());

    HttpConnection gone(server.port());
    send(gone, server, road.target, "say the words", kLongTokens);
    wait_admitted(server, 1);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // under way in its worker
    leave(gone, road.how);
    const auto after = timed_answer(server, road.target, patience_after(*control));
    EXPECT_TRUE(after.has_value()) << "control " << secs(*control) << " s";
    if (after) {
      EXPECT_LE(secs(*after), kFactor * secs(*control)) << "control " << secs(*control) << " s";
    }
    wait_admitted(server, 0);
  }
}

// A lone answer whose client leaves (`how`) ends inside its worker, which
// stays loaded: the same worker process answers next, with no model load,
// within a small factor of the same short answer just before (its control,
// measured warm in the same case). A short answer shows a model load plainly.
void lone_answers_keep_their_worker(Leave how) {
  enum class Way { Plain, Https, Stream };
  struct LoneRoad {
    const char* name;
    EnvOverrides env;
    const char* target;
    json extra;  // members of every request body of the case
    Way way;
  };
  constexpr int kShortTokens = 8;
  const json penalties = {{"frequency_penalty", 0.5}, {"presence_penalty", 0.5}};
  // The server of the rows without settings of their own serves HTTPS too.
  TestCa ca;
  TempDir remote;
  ca.issue(remote / "remote_ssl/fullchain.pem", remote / "remote_ssl/privkey.pem", 91);
  const EnvOverrides plain_and_https = {{"NORVIX_HARNESS_REMOTE_DATA_DIR", remote.path().string()}};
  const LoneRoad roads[] = {
      {"micro-batch, a batch of one", plain_and_https, "/v1/chat/completions", json::object(), Way::Plain},
      {"completions", plain_and_https, "/v1/completions", json::object(), Way::Plain},
      {"penalties", plain_and_https, "/v1/chat/completions", penalties, Way::Plain},
      {"https", plain_and_https, "/v1/chat/completions", json::object(), Way::Https},
      {"resident worker without micro-batching",
       {{"VESMAR_LEGACY_NONSTREAM_MICROBATCH", "0"}},
       "/v1/chat/completions",
       json::object(),
       Way::Plain},
      {"a stream with the desktop's quantized KV cache",
       {{"NORVIX_HARNESS_KV_CACHE", "8,64,0"}},
       "/v1/chat/completions",
       json::object(),
       Way::Stream},
  };
  RowServer servers(endless_model_dir());
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    if (how == Leave::Reset && road.way == Way::Https) continue;  // a TLS client's time-out closes its connection
    auto& server = servers.with(road.env);
    // The first answer loads the model; the control is the next one.
    ASSERT_TRUE(timed_answer(server, road.target, std::chrono::seconds(300), kShortTokens, road.extra));
    const auto control = timed_answer(server, road.target, std::chrono::seconds(300), kShortTokens, road.extra);
    ASSERT_TRUE(control.has_value());
    const auto pid = probe(server.port(), "/__test/resident")["pid"].get<long>();
    ASSERT_NE(pid, 0);

    if (road.way == Way::Https) {
      ASSERT_NE(server.harness().https_port(), 0);
      const auto body = body_for(road.target, "say the words", kLongTokens, road.extra);
      ReadPace pace;
      pace.leave_after = std::chrono::milliseconds(1500);  // under way in its worker by then
      const auto x = tls_exchange(server.harness().https_port(), ca.root_file(),
                                  build_request("POST", road.target, json_headers(server.key()), body), std::nullopt,
                                  pace);
      ASSERT_TRUE(x.connected) << x.error;
      EXPECT_EQ(x.response, "") << "the long answer ended by itself";
    } else {
      HttpConnection gone(server.port());
      json extra = road.extra;
      if (road.way == Way::Stream) extra["stream"] = true;
      send(gone, server, road.target, "say the words", kLongTokens, extra);
      if (road.way == Way::Stream) {
        ASSERT_EQ(gone.read_head().status, 200);
        EXPECT_EQ(read_events(gone, 2).data.size(), 2u);  // text is coming
      } else {
        wait_admitted(server, 1);
        std::this_thread::sleep_for(std::chrono::seconds(1));  // under way in its worker
      }
      leave(gone, how);
    }
    const auto after = timed_answer(server, road.target, patience_after(*control), kShortTokens, road.extra);
    EXPECT_EQ(probe(server.port(), "/__test/resident")["pid"].get<long>(), pid) << "the worker was replaced";
    EXPECT_TRUE(after.has_value()) << "control " << secs(*control) << " s";
    if (after) {
      EXPECT_LE(secs(*after), kFactor * secs(*control)) << "control " << secs(*control) << " s";
    }
    wait_admitted(server, 0);
  }
}

TEST(HttpDeparture, ALoneAnswerWhoseClientLeftKeepsItsWorkerLoaded) { lone_answers_keep_their_worker(Leave::Close); }

TEST(HttpDeparture, ALoneAnswerWhoseClientResetKeepsItsWorkerLoaded) { lone_answers_keep_their_worker(Leave::Reset); }

// A request past its wall clock (VESMAR_CHAT_TIMEOUT_SECS) is answered 504
// at its deadline (a stream ends with its time-out event), and its work ends
// inside the worker as a departure's does, on every road: a micro-batch of
// one and of two, the resident worker without micro-batching, completions,
// HTTPS, a stream through the shared stream batch and one outside it. The
// same worker process answers next, within a small factor of its control.
// (The per-request road, whose child is stopped at the deadline, is shown on
// the fake workers; embeddings end their own way, on the embedding worker.)
TEST(HttpDeparture, ARequestPastItsDeadlineEndsInsideItsWorker) {
  enum class Way { Plain, Pair, Https, Stream };
  struct DeadlineRoad {
    const char* name;
    EnvOverrides env;
    const char* target;
    Way way;
  };
  constexpr int kShortTokens = 8;
  // Past the control and the answer after the deadline on a loaded machine
  // (the wall clock holds for them too), far short of the long answer.
  constexpr int kDeadlineSecs = 4;
  // The server of the rows without settings of their own serves HTTPS too.
  TestCa ca;
  TempDir remote;
  ca.issue(remote / "remote_ssl/fullchain.pem", remote / "remote_ssl/privkey.pem", 91);
  const EnvOverrides plain_and_https = {{"NORVIX_HARNESS_REMOTE_DATA_DIR", remote.path().string()}};
  const DeadlineRoad roads[] = {
      {"micro-batch, a batch of one", plain_and_https, "/v1/chat/completions", Way::Plain},
      {"micro-batch, a batch of two", plain_and_https, "/v1/chat/completions", Way::Pair},
      {"completions", plain_and_https, "/v1/completions", Way::Plain},
      {"https", plain_and_https, "/v1/chat/completions", Way::Https},
      {"a stream in the shared stream batch", plain_and_https, "/v1/chat/completions", Way::Stream},
      {"resident worker without micro-batching",
       {{"VESMAR_LEGACY_NONSTREAM_MICROBATCH", "0"}},
       "/v1/chat/completions",
       Way::Plain},
      {"a stream with the desktop's quantized KV cache",
       {{"NORVIX_HARNESS_KV_CACHE", "8,64,0"}},
       "/v1/chat/completions",
       Way::Stream},
  };
  RowServer servers(endless_model_dir());
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    EnvOverrides env = road.env;
    env.emplace_back("VESMAR_CHAT_TIMEOUT_SECS", std::to_string(kDeadlineSecs));
    // Two chats sent back to back meet in one batch on a loaded machine.
    env.emplace_back("VESMAR_LEGACY_NONSTREAM_MICROBATCH_WAIT_MS", "500");
    bool started = false;
    auto& server = servers.with(env, &started);
    if (started) {
      ASSERT_NO_FATAL_FAILURE(warm_up(server, body_for("/v1/chat/completions", "say the words", kShortTokens)));
    }
    const auto control = timed_answer(server, road.target, std::chrono::seconds(300), kShortTokens);
    ASSERT_TRUE(control.has_value());
    const auto pid = probe(server.port(), "/__test/resident")["pid"].get<long>();
    ASSERT_NE(pid, 0);
    const auto before = probe(server.port(), "/__test/admission");

    const auto sent_at = Clock::now();
    std::vector<Clock::duration> answered;
    if (road.way == Way::Https) {
      auto headers = json_headers(server.key());
      headers.emplace_back("Connection", "close");  // the exchange reads until the server closes
      const auto x = tls_exchange(server.harness().https_port(), ca.root_file(),
                                  build_request("POST", road.target, headers,
                                                body_for(road.target, "say the words", kLongTokens)));
      ASSERT_TRUE(x.connected) << x.error;
      EXPECT_NE(x.response.find(" 504 "), std::string::npos) << x.response.substr(0, 200);
      answered.push_back(Clock::now() - sent_at);
    } else {
      std::vector<std::unique_ptr<HttpConnection>> conns;
      const int n = road.way == Way::Pair ? 2 : 1;
      for (int i = 0; i < n; ++i) {
        conns.push_back(std::make_unique<HttpConnection>(server.port()));
        json extra = json::object();
        if (road.way == Way::Stream) extra["stream"] = true;
        send(*conns.back(), server, road.target, "say the words", kLongTokens, extra);
      }
      for (auto& conn : conns) {
        conn->set_read_timeout(std::chrono::seconds(kDeadlineSecs) + patience_after(*control));
        if (road.way == Way::Stream) {
          ASSERT_EQ(conn->read_head().status, 200);
          const auto events = read_events(*conn);
          EXPECT_EQ(events.error()["code"], "inference_timeout") << events.error().dump();
        } else {
          const auto reply = conn->read_reply();
          EXPECT_EQ(reply.status, 504) << reply.body;
        }
        answered.push_back(Clock::now() - sent_at);
      }
    }
    // The deadline's answer does not wait for the work to end in the worker.
    for (const auto took : answered)
      EXPECT_LE(secs(took), kDeadlineSecs + kFactor * secs(*control)) << "control " << secs(*control) << " s";
    if (road.way == Way::Pair) {
      const auto moved = [&](const char* k) {
        return probe(server.port(), "/__test/admission")[k].get<int>() - before[k].get<int>();
      };
      EXPECT_EQ(moved("microbatch_rows"), 2);
      EXPECT_EQ(moved("microbatch_single_rows"), 0) << "the two chats were not batched";
    }
    const auto after = timed_answer(server, road.target, patience_after(*control), kShortTokens);
    EXPECT_EQ(probe(server.port(), "/__test/resident")["pid"].get<long>(), pid) << "the worker was replaced";
    EXPECT_TRUE(after.has_value()) << "control " << secs(*control) << " s";
    if (after) {
      EXPECT_LE(secs(*after), kFactor * secs(*control)) << "control " << secs(*control) << " s";
    }
    wait_admitted(server, 0);
  }
}

// Image chats on the tiny vision-language model, whose worker loads it for
// pictures and runs each picture chat as its own generation, streamed and
// not: a long picture answer whose client resets or closes its connection
// while it runs, or whose wall clock (VESMAR_CHAT_TIMEOUT_SECS) passes, ends
// inside that worker, which stays loaded. The same worker process answers the
// next image chat within a small factor of its control (measured warm just
// before, on the same server), and the admission count goes back to 0. Every
// pass of the model is slowed (kSlowPasses), so the long answer outlasts the
// deadline whatever the machine. The endings share one server: each leaves
// the worker as it found it.
TEST(HttpDeparture, AnImageChatWhoseClientLeftOrWhoseDeadlinePassedEndsInsideItsWorker) {
  enum class End { Reset, Close, Deadline };
  struct Ending {
    const char* name;
    End end;
  };
  const Ending endings[] = {{"reset", End::Reset}, {"closed", End::Close}, {"past its deadline", End::Deadline}};
  // Past the control and the answer after an ending on a loaded machine (the
  // wall clock holds for them too), far short of the long answer.
  constexpr int kDeadlineSecs = 5;
  // The control and the answer after an ending: a picture answer long enough
  // (most of a second, mostly the slowed passes) that the scheduling hiccups
  // of a loaded machine do not count against it, short beside the long answer.
  constexpr int kControlTokens = 32;
  auto normal_chat = vision_chat_body(false, kTinyPng);
  normal_chat["max_tokens"] = kControlTokens;
  normal_chat["logit_bias"] = endless_vision_bias();
  const auto image_chat = normal_chat.dump();
  auto env = vision_env(true);
  env.emplace_back("VESMAR_CHAT_TIMEOUT_SECS", std::to_string(kDeadlineSecs));
  RowServer servers(tiny_vlm_dir());
  auto& server = servers.with(env);
  ASSERT_NO_FATAL_FAILURE(warm_up(server, image_chat));
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "not streamed");
    for (const auto& ending : endings) {
      SCOPED_TRACE(ending.name);
      const auto control = timed_reply(server, "/v1/chat/completions", image_chat, std::chrono::seconds(300));
      ASSERT_TRUE(control.has_value());
      const auto pid = probe(server.port(), "/__test/resident")["pid"].get<long>();
      ASSERT_NE(pid, 0);

      // A picture answer that would run for its whole max_tokens: minutes of slowed passes.
      auto long_chat = vision_chat_body(streamed, kTinyPng);
      long_chat["max_tokens"] = kLongTokens;
      long_chat["logit_bias"] = endless_vision_bias();
      HttpConnection conn(server.port());
      conn.set_read_timeout(std::chrono::seconds(kDeadlineSecs) + patience_after(*control));
      const auto sent_at = Clock::now();
      conn.send(build_request("POST", "/v1/chat/completions", json_headers(server.key()), long_chat.dump()));
      if (ending.end == End::Deadline) {
        Clock::duration answered{};
        if (streamed) {
          ASSERT_EQ(conn.read_head().status, 200);
          const auto events = read_events(conn);
          answered = Clock::now() - sent_at;  // before the thousands of events are looked through
          EXPECT_EQ(events.error()["code"], "inference_timeout") << events.error().dump();
        } else {
          const auto reply = conn.read_reply();
          answered = Clock::now() - sent_at;
          EXPECT_EQ(reply.status, 504) << reply.body;
        }
        // The deadline's answer does not wait for the work to end in the worker.
        EXPECT_LE(secs(answered), kDeadlineSecs + kFactor * secs(*control)) << "control " << secs(*control) << " s";
      } else {
        if (streamed) {
          ASSERT_EQ(conn.read_head().status, 200);
          EXPECT_EQ(read_events(conn, 2).data.size(), 2u);  // text is coming
        } else {
          wait_admitted(server, 1);
          std::this_thread::sleep_for(std::chrono::seconds(1));  // under way in its worker
        }
        leave(conn, ending.end == End::Reset ? Leave::Reset : Leave::Close);
      }
      const auto after = timed_reply(server, "/v1/chat/completions", image_chat, patience_after(*control));
      EXPECT_EQ(probe(server.port(), "/__test/resident")["pid"].get<long>(), pid) << "the worker was replaced";
      EXPECT_TRUE(after.has_value()) << "control " << secs(*control) << " s";
      if (after) {
        EXPECT_LE(secs(*after), kFactor * secs(*control)) << "control " << secs(*control) << " s";
      }
      wait_admitted(server, 0);
    }
  }
}

// The shapes of the micro-batch queue: two chats in one batch (the worker's
// slot is held while both come in, so the batch waits out its window for the
// second), where a row whose caller left stops in the worker while the other
// row is answered, a row whose caller left while the batch waited for the
// worker is not run at all, and a batch whose callers all left ends inside
// its worker; and a chat queued behind a running one, which leaves the queue
// when its caller leaves. Whatever the shape, the same worker process answers
// next; the shapes share one server.
TEST(HttpDeparture, AMicroBatchJobWhoseClientLeftStopsOrLeavesTheQueue) {
  enum class Shape { RowLeaves, RowLeavesWaiting, AllLeave, QueuedLeaves };
  struct Case {
    const char* name;
    Shape shape;
    Leave how;
  };
  const Case cases[] = {
      {"one caller of a batch resets, the other stays", Shape::RowLeaves, Leave::Reset},
      {"one caller of a batch waiting for the worker closes, the other stays", Shape::RowLeavesWaiting, Leave::Close},
      {"both callers of a batch close", Shape::AllLeave, Leave::Close},
      {"both callers of a batch reset", Shape::AllLeave, Leave::Reset},
      {"a queued chat and the running one reset", Shape::QueuedLeaves, Leave::Reset},
  };
  // Wide enough that two chats sent back to back meet in one batch on a
  // loaded machine; every first job waits it, so the sleeps below add it.
  constexpr auto kWindow = std::chrono::milliseconds(500);
  RowServer servers(endless_model_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& server = servers.with({{"VESMAR_LEGACY_NONSTREAM_MICROBATCH_WAIT_MS", std::to_string(kWindow.count())}});
    const auto control = timed_answer(server, "/v1/chat/completions", std::chrono::seconds(300));
    ASSERT_TRUE(control.has_value());
    const auto before = probe(server.port(), "/__test/admission");
    const auto pid = probe(server.port(), "/__test/resident")["pid"].get<long>();
    ASSERT_NE(pid, 0);
    const auto same_worker = [&] {
      EXPECT_EQ(probe(server.port(), "/__test/resident")["pid"].get<long>(), pid) << "the worker was replaced";
    };

    HttpConnection gone(server.port()), other(server.port());
    if (c.shape == Shape::QueuedLeaves) {
      send(gone, server, "/v1/chat/completions", "say the words", kLongTokens);
      wait_admitted(server, 1);
      std::this_thread::sleep_for(kWindow + std::chrono::seconds(1));  // under way in the worker
      send(other, server, "/v1/chat/completions", "say the words", kLongTokens);
      wait_admitted(server, 2);
      leave(other, c.how);
      leave(gone, c.how);
      const auto after = timed_answer(server, "/v1/chat/completions", patience_after(*control));
      EXPECT_TRUE(after.has_value()) << "control " << secs(*control) << " s";
      if (after) {
        EXPECT_LE(secs(*after), kFactor * secs(*control)) << "control " << secs(*control) << " s";
      }
      same_worker();
      wait_admitted(server, 0);
      continue;
    }
    HttpConnection hold(server.port());
    hold.send(build_request("POST", "/__test/hold_resident", json_headers(std::nullopt), std::string("{}")));
    ASSERT_EQ(hold.read_head().status, 200);
    ASSERT_EQ(read_events(hold, 1).data, std::vector<std::string>{"held"});
    const bool both = c.shape == Shape::AllLeave;
    send(gone, server, "/v1/chat/completions", "say the words", kLongTokens);
    send(other, server, "/v1/chat/completions", "say the words", both ? kLongTokens : kNormalTokens);
    const auto slot = wait_for_probe(server.port(), "/__test/slot", [](const json& j) { return j["waiters"] == 1; });
    ASSERT_EQ(slot["waiters"], 1) << "the batch never waited for the worker";
    auto left_at = Clock::now();
    if (c.shape == Shape::RowLeavesWaiting) {
      leave(gone, c.how);
      // Its chat has ended (its usage turn closed) while the batch still waits.
      const auto usage = wait_for_probe(server.port(), "/__test/usage", [](const json& u) { return u["open"] == 1; });
      ASSERT_EQ(usage["open"], 1);
      left_at = Clock::now();
      hold.abort();
    } else {
      hold.abort();
      std::this_thread::sleep_for(std::chrono::seconds(1));  // under way in the worker
      left_at = Clock::now();
      leave(gone, c.how);
    }
    if (both) {
      leave(other, c.how);
      const auto after = timed_answer(server, "/v1/chat/completions", patience_after(*control));
      EXPECT_TRUE(after.has_value()) << "control " << secs(*control) << " s";
      if (after) {
        EXPECT_LE(secs(*after), kFactor * secs(*control)) << "control " << secs(*control) << " s";
      }
    } else {
      other.set_read_timeout(patience_after(*control));
      try {
        const auto reply = other.read_reply();
        EXPECT_EQ(reply.status, 200) << reply.body;
        const auto text = json::parse(reply.body)["choices"][0]["message"]["content"].get<std::string>();
        EXPECT_EQ(std::count(text.begin(), text.end(), ' '), kNormalTokens - 1) << text;
      } catch (const std::runtime_error& e) {
        ADD_FAILURE() << "the staying row waited for the row whose caller left: " << e.what();
      }
      EXPECT_LE(secs(Clock::now() - left_at), kFactor * secs(*control)) << "control " << secs(*control) << " s";
    }
    same_worker();
    wait_admitted(server, 0);
    const auto moved = [&](const char* k) {
      return probe(server.port(), "/__test/admission")[k].get<int>() - before[k].get<int>();
    };
    EXPECT_EQ(moved("microbatch_single_rows"), both ? 1 : 0) << "the two chats were not batched";
  }
}

}  // namespace
}  // namespace norvix::test
