// Chat completions over real HTTP against the fake workers: refusals of
// streamed requests, clients that leave, failures and deadlines inside a
// stream, the non-streamed time-out retry and wall clock, concurrency through
// the micro-batch queue, and model-id resolution with aliases, last path
// segments and keys limited to some models.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "storage/app_store.h"
#include "support/chat_harness.h"
#include "support/store_queries.h"
#include "support/worker_hold.h"

namespace norvix::test {
namespace {

using nlohmann::json;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Opens a streamed chat and reads its head.
std::pair<std::unique_ptr<HttpConnection>, HttpReply> open_stream(const ChatServer& server, const std::string& content,
                                                                  const std::string& model = kServedModel) {
  auto conn = std::make_unique<HttpConnection>(server.port());
  conn->send(build_request("POST", "/v1/chat/completions", json_headers(server.key()), chat_body(content, true, model)));
  auto head = conn->read_head();
  return {std::move(conn), std::move(head)};
}

// One answered request, so the resident worker runs before a timed case.
void warm_up(const ChatServer& server) {
  auto reply = post_chat(server.port(), server.key(), chat_body("warm up", false));
  ASSERT_EQ(reply.status, 200) << reply.body;
}

json last_turn(std::uint16_t port) {
  auto usage = wait_for_probe(port, "/__test/usage", [](const json& u) { return u["open"] == 0; });
  EXPECT_EQ(usage["open"], 0);
  if (usage["recent"].empty()) return json::object();
  return usage["recent"][0];
}

TEST(HttpChatStream, RefusalsAreAnsweredBeforeAnyEventStreamHeader) {
  ChatServer server({{"OLLAMA_NUM_PARALLEL", "1"},
                     {"OLLAMA_MAX_QUEUE", "1"},
                     {"VESMAR_ADMISSION_QUEUE_WAIT_TIMEOUT_MS", "60000"}});
  // Fills the one slot and the one queue place through the harness's admission probe.
  auto hold_slots = [&] {
    std::vector<std::unique_ptr<HttpConnection>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(std::make_unique<HttpConnection>(server.port()));
      held.back()->send(build_request("POST", "/__test/admit", json_headers(std::nullopt),
                                      R"({"prompt_tokens":1,"max_tokens":1})"));
    }
    wait_for_probe(server.port(), "/__test/admission", [](const json& c) { return c["admitted"] == 2; });
    return held;
  };
  struct Case {
    const char* name;
    std::optional<std::string> key;  // nullopt: no header; "server": the harness's key
    std::string model;
    bool full_queue;
    int status;
    std::string type;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no key", std::nullopt, kServedModel, false, 401, "authentication_error", ""},
      {"bad key", "vsk" + std::string(32, '0'), kServedModel, false, 401, "authentication_error", ""},
      {"unknown model", "server", "org/missing", false, 404, "invalid_request_error", "model_not_found"},
      {"queue full", "server", kServedModel, true, 503, "service_unavailable", "queue_full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<HttpConnection>> held;
    if (c.full_queue) held = hold_slots();
    const auto key = c.key == std::optional<std::string>("server") ? std::optional(server.key()) : c.key;
    auto reply = http_request(server.port(), "POST", "/v1/chat/completions", json_headers(key),
                              chat_body("hello", true, c.model));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    ASSERT_TRUE(json::accept(reply.body)) << reply.body;
    const auto error = json::parse(reply.body)["error"];
    EXPECT_EQ(error["type"], c.type);
    if (!c.code.empty()) {
      EXPECT_EQ(error["code"], c.code);
    }
    EXPECT_FALSE(error["message"].get<std::string>().empty());
  }
  const auto usage = probe(server.port(), "/__test/usage");
  EXPECT_EQ(usage["open"], 0);
  EXPECT_TRUE(usage["recent"].empty()) << "a refused request opened a usage turn";
}

TEST(HttpChatStream, AnsweredStreamAndEmptyStreamEndWithFinishAndDone) {
  // The per-request worker answers: "onlydone" streams no delta at all.
  ChatServer server(EnvOverrides{{"VESMAR_MLX_RESIDENT", "0"}});
  struct Case {
    std::string content;
    std::string text;
  };
  for (const Case& c : {Case{"two words", "echo:two words"}, Case{"onlydone", ""}}) {
    SCOPED_TRACE(c.content);
    auto [conn, head] = open_stream(server, c.content);
    ASSERT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_EQ(head.header("cache-control"), "no-cache");
    const auto body = read_events(*conn);
    EXPECT_TRUE(body.clean_end) << body.cut_reason;
    ASSERT_GE(body.data.size(), 3u);
    EXPECT_EQ(body.data.back(), "[DONE]");
    const auto chunks = body.chunks();
    EXPECT_EQ(chunks.front()["choices"][0]["delta"], json::parse(R"({"role":"assistant","content":null})"));
    EXPECT_EQ(chunks.back()["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(chunks.back()["choices"][0]["delta"], json::parse(R"({"role":null,"content":null})"));
    EXPECT_EQ(body.text(), c.text);
    std::set<std::string> ids;
    for (const auto& chunk : chunks) ids.insert(chunk["id"].get<std::string>());
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(last_turn(server.port())["success"], true);
  }
}

// A stream that fails after its first events ends with one event carrying the
// error, then the body's proper end: never a finish chunk or "[DONE]".
TEST(HttpChatStream, FailureOrDeadlineMidStreamEndsWithItsErrorWithoutDone) {
  ChatServer server(EnvOverrides{{"VESMAR_CHAT_TIMEOUT_SECS", "5"}});
  warm_up(server);
  struct Case {
    std::string content;
    std::string text_before_cut;
    std::string turn_error;  // what the failed turn records (a prefix)
    std::string error_type;
    std::string error_code;
    std::string message_prefix;
  };
  const std::vector<Case> cases = {
      // the worker dies mid-stream
      {"nodone", "partial", "", "inference_error", "worker_desync", "Inference failed: "},
      // two deltas, then the deadline
      {"slowstream", "first second", "inference wall-clock timeout", "timeout", "inference_timeout",
       "Inference exceeded wall-clock limit of 5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto [conn, head] = open_stream(server, c.content);
    ASSERT_EQ(head.status, 200);
    const auto body = read_events(*conn);
    EXPECT_TRUE(body.clean_end) << body.cut_reason;
    EXPECT_EQ(count_of(json(body.data).dump(), "[DONE]"), 0u);
    for (const auto& chunk : body.chunks()) EXPECT_TRUE(chunk["choices"][0]["finish_reason"].is_null());
    EXPECT_EQ(body.text(), c.text_before_cut) << json(body.data).dump();
    ASSERT_FALSE(body.data.empty());
    const auto last = json::parse(body.data.back());
    ASSERT_TRUE(last.contains("error")) << body.data.back();
    EXPECT_EQ(last["error"]["type"], c.error_type);
    EXPECT_EQ(last["error"].value("code", ""), c.error_code) << last.dump();
    EXPECT_EQ(last["error"]["message"].get<std::string>().rfind(c.message_prefix, 0), 0u) << last.dump();
    const auto turn = last_turn(server.port());
    EXPECT_EQ(turn["success"], false);
    if (!c.turn_error.empty()) {
      EXPECT_EQ(turn["error"], c.turn_error);
    }
  }
  // A stream's admission goes back once its run ends, which may be just after its client read the end.
  EXPECT_EQ(wait_for_probe(server.port(), "/__test/admission", [](const json& c) { return c["admitted"] == 0; })["admitted"], 0);
}

TEST(HttpChatStream, ClientLeavingReleasesAdmissionAndClosesTheTurn) {
  ChatServer server;
  warm_up(server);
  auto [conn, head] = open_stream(server, "slowstream");
  ASSERT_EQ(head.status, 200);
  const auto first = read_events(*conn, 2);  // role chunk and the first delta
  ASSERT_EQ(first.data.size(), 2u) << first.cut_reason;
  auto admission = probe(server.port(), "/__test/admission");
  EXPECT_EQ(admission["admitted"], 1);
  EXPECT_EQ(probe(server.port(), "/__test/usage")["open"], 1);

  conn->abort();  // a client that has gone away resets its connection
  admission = wait_for_probe(server.port(), "/__test/admission", [](const json& c) { return c["admitted"] == 0; });
  EXPECT_EQ(admission["admitted"], 0);
  EXPECT_EQ(admission["in_flight"], 0);
  const auto turn = last_turn(server.port());
  EXPECT_EQ(turn["success"], false);
}

TEST(HttpChatStream, ClientLeavingEndsTheWorkerExchange) {
  // The worker stays silent for 60 s after its two deltas unless cancelled.
  // Once the client has gone, the request must be cancelled and the exchange
  // drained so that the next request is served at once, not after the silent
  // worker speaks again; the test client gives up after 30 s.
  ChatServer server;
  warm_up(server);
  auto [conn, head] = open_stream(server, "slowstream");
  ASSERT_EQ(head.status, 200);
  ASSERT_EQ(read_events(*conn, 2).data.size(), 2u);
  conn->abort();
  wait_for_probe(server.port(), "/__test/admission", [](const json& c) { return c["admitted"] == 0; });
  auto after = post_chat(server.port(), server.key(), chat_body("after leaving", false));
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(json::parse(after.body)["choices"][0]["message"]["content"], "echo:after leaving");
}

TEST(HttpChatNonStream, TimeOutLikeFailureIsRetriedOnceExceptAReadTimeOut) {
  // Per-request worker only, so every attempt meets the same time-out.
  ChatServer server({{"VESMAR_MLX_RESIDENT", "0"}, {"VESMAR_TIMEOUT_RETRY_INITIAL_BACKOFF_MS", "10"}});
  struct Case {
    std::string code;
    int retries;  // a read time-out is answered at once, never run again
  };
  for (const Case& c : {Case{"ipc_connect_timeout", 1}, Case{"ipc_read_timeout", 0}}) {
    SCOPED_TRACE(c.code);
    const auto before = probe(server.port(), "/__test/admission");
    const auto logged = count_of(server.harness().log(), "retrying with backoff");
    auto reply = post_chat(server.port(), server.key(), chat_body("error:" + c.code, false));
    // The worker's time-out is the server's failure, not the client's: 504.
    EXPECT_EQ(reply.status, 504) << reply.body;
    ASSERT_TRUE(json::accept(reply.body)) << reply.body;
    const auto error = json::parse(reply.body)["error"];
    EXPECT_EQ(error["type"], "timeout");
    EXPECT_EQ(error["code"], c.code);
    EXPECT_EQ(error["message"].get<std::string>().rfind("Inference failed: " + c.code + "|", 0), 0u);
    const auto after = probe(server.port(), "/__test/admission");
    EXPECT_EQ(after["timeout_retry_attempts"].get<int>() - before["timeout_retry_attempts"].get<int>(), c.retries);
    EXPECT_EQ(after["timeout_retry_successes"], before["timeout_retry_successes"]);
    EXPECT_EQ(count_of(server.harness().log(), "retrying with backoff") - logged, static_cast<std::size_t>(c.retries));
    EXPECT_EQ(last_turn(server.port())["success"], false);
  }
}

// A worker that says the request exceeds the memory budget is answered as
// admission answers it: 400 memory_budget_exceeded without Retry-After, since
// waiting cannot make it fit; a stream ends with the same error type.
TEST(HttpChatNonStream, MemoryBudgetFailureIsTheClientsLikeAtAdmission) {
  ChatServer server(EnvOverrides{{"VESMAR_MLX_RESIDENT", "0"}});
  const std::string content = "error:memory budget exceeded";
  auto reply = post_chat(server.port(), server.key(), chat_body(content, false));
  EXPECT_EQ(reply.status, 400) << reply.body;
  const auto error = json::parse(reply.body)["error"];
  EXPECT_EQ(error["type"], "invalid_request_error");
  EXPECT_EQ(error["code"], "memory_budget_exceeded");
  EXPECT_FALSE(reply.header("retry-after"));

  auto [conn, head] = open_stream(server, content);
  ASSERT_EQ(head.status, 200);
  const auto streamed = read_events(*conn).error();
  EXPECT_EQ(streamed["type"], "invalid_request_error") << streamed.dump();
  EXPECT_EQ(streamed["code"], "memory_budget_exceeded");
}

TEST(HttpChatNonStream, WallClockAnswers504AndClosesTheTurnFailed) {
  ChatServer server(EnvOverrides{{"VESMAR_CHAT_TIMEOUT_SECS", "2"}});
  auto reply = post_chat(server.port(), server.key(), chat_body("late 5", false));
  EXPECT_EQ(reply.status, 504) << reply.body;
  const auto error = json::parse(reply.body)["error"];
  EXPECT_EQ(error["type"], "timeout");
  EXPECT_EQ(error["code"], "inference_timeout");
  const auto turn = last_turn(server.port());
  EXPECT_EQ(turn["success"], false);
  EXPECT_EQ(turn["error"], "inference wall-clock timeout");
  // The cancelled work keeps its admission until its worker exchange has ended, a moment later.
  const auto admission =
      wait_for_probe(server.port(), "/__test/admission", [](const json& a) { return a["admitted"] == 0; });
  EXPECT_EQ(admission["admitted"], 0);
}

// The read time-out bounds a worker's lines during a generation, not the
// load of its model: the first load (here the one the model's registration
// starts, as the desktop's load does) outlasts it, and that worker answers the
// first chat; none is started again for it.
TEST(HttpChatTimeout, TheFirstModelLoadIsNotCutByTheReadTimeOut) {
  WorkerHold hold;
  TempDir models;
  // Its size in the name keeps the memory preflight small on a busy machine.
  const auto model = models.path() / "holdload-0.5b";
  std::filesystem::create_directories(model);
  const EnvOverrides env = {{"VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "1000"},
                            {"VESMAR_LEGACY_NONSTREAM_MICROBATCH", "0"},
                            {"FAKE_HOLD_DIR", hold.dir()},
                            {"NORVIX_HARNESS_MODEL_PATH", model.string()}};
  auto starting = std::async(std::launch::async, [&] { return std::make_unique<ChatServer>(env); });
  const int loading = hold.wait_held("load");
  if (loading > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // well past the read time-out
  hold.release("load");
  const auto server = starting.get();
  ASSERT_GT(loading, 0) << server->harness().log();
  const auto reply = post_chat(server->port(), server->key(), chat_body("route first", false));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body)["choices"][0]["message"]["content"], "resident:route first");
  EXPECT_EQ(probe(server->port(), "/__test/resident")["pid"], loading);
  EXPECT_EQ(server->harness().log().find("worker load read timed out"), std::string::npos) << server->harness().log();
}

TEST(HttpChatTimeout, AWallClockBeyondWhatTheClockHoldsIsNoDeadline) {
  // Seconds this large overflow the clock's nanoseconds: every road must
  // still answer, not trap or time out at once.
  for (const char* secs : {"100000000000", "18446744073709551615"}) {
    SCOPED_TRACE(secs);
    ChatServer server(EnvOverrides{{"VESMAR_CHAT_TIMEOUT_SECS", secs}});
    auto chat = post_chat(server.port(), server.key(), chat_body("far deadline", false));
    ASSERT_EQ(chat.status, 200) << chat.body;
    EXPECT_EQ(json::parse(chat.body)["choices"][0]["message"]["content"], "echo:far deadline");

    auto completion = http_request(server.port(), "POST", "/v1/completions", json_headers(server.key()),
                                   json({{"model", kServedModel}, {"prompt", "far prompt"}}).dump());
    ASSERT_EQ(completion.status, 200) << completion.body;

    auto [conn, head] = open_stream(server, "two words");
    ASSERT_EQ(head.status, 200);
    const auto body = read_events(*conn);
    EXPECT_TRUE(body.clean_end) << body.cut_reason;
    EXPECT_EQ(body.text(), "echo:two words");
  }
}

TEST(HttpChatUsage, ATurnOpenedAsTheClientLeavesIsClosed) {
  // The turn opens while its request is cancelled: the harness holds the
  // opening until the client has reset its connection, then lets it go on.
  ChatServer server;
  struct Road {
    const char* name;
    const char* target;
    std::string body;
  };
  const std::vector<Road> roads = {
      {"chat", "/v1/chat/completions", chat_body("leaving", false)},
      {"chat stream", "/v1/chat/completions", chat_body("leaving", true)},
      {"completion", "/v1/completions", json({{"model", kServedModel}, {"prompt", "leaving"}}).dump()},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    ASSERT_EQ(http_request(server.port(), "POST", "/__test/usage_hold").status, 200);
    auto conn = std::make_unique<HttpConnection>(server.port());
    conn->send(build_request("POST", road.target, json_headers(server.key()), road.body));
    // The hold blocks the connection's io_context, which may carry other
    // connections too: it is watched and released through files, not requests.
    const auto dir = server.harness().data_dir();
    const auto held_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(dir / "usage_hold_waiting") && std::chrono::steady_clock::now() < held_until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(std::filesystem::exists(dir / "usage_hold_waiting")) << "the turn's opening was not held";
    conn->abort();
    std::ofstream(dir / "usage_release").put('1');
    const auto usage = wait_for_probe(server.port(), "/__test/usage", [](const json& u) { return u["open"] == 0; });
    EXPECT_EQ(usage["open"], 0) << "the turn stayed open after its client left";
    // The request ends after its turn closes; the next road arms the hold
    // only once nothing of this one is left to read the clock.
    const auto admission = wait_for_probe(server.port(), "/__test/admission", [](const json& a) { return a["admitted"] == 0; });
    EXPECT_EQ(admission["admitted"], 0);
  }
}

TEST(HttpChatNonStream, SixteenConcurrentRequestsEachGetTheirOwnAnswer) {
  ChatServer server({{"OLLAMA_NUM_PARALLEL", "16"},
                     {"OLLAMA_MAX_QUEUE", "16"},
                     {"VESMAR_LEGACY_NONSTREAM_MICROBATCH_MAX_SIZE", "16"},
                     {"VESMAR_LEGACY_NONSTREAM_MICROBATCH_WAIT_MS", "100"}});
  const auto before = probe(server.port(), "/__test/admission");
  constexpr int kClients = 16;
  std::vector<std::string> answers(kClients);
  std::vector<int> statuses(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      try {
        auto reply = post_chat(server.port(), server.key(), chat_body("marker-" + std::to_string(i) + "-end", false));
        statuses[i] = reply.status;
        answers[i] = reply.body;
        if (reply.status == 200) answers[i] = json::parse(reply.body)["choices"][0]["message"]["content"];
      } catch (const std::exception& e) {
        answers[i] = e.what();
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(statuses[i], 200) << answers[i];
    // The fake answers "echo:" and, alone or in a batch, the request's own content.
    const std::string own = "marker-" + std::to_string(i) + "-end";
    EXPECT_EQ(answers[i].rfind("echo:", 0), 0u) << answers[i];
    EXPECT_EQ(answers[i].size() >= own.size() ? answers[i].substr(answers[i].size() - own.size()) : "", own)
        << answers[i];
    EXPECT_EQ(count_of(answers[i], "marker-"), 1u) << answers[i];
  }
  const auto after = probe(server.port(), "/__test/admission");
  const auto moved = [&](const char* k) { return after[k].get<int>() - before[k].get<int>(); };
  EXPECT_EQ(moved("microbatch_rows"), kClients);
  EXPECT_GE(moved("microbatch_batches"), 1);
  EXPECT_LT(moved("microbatch_single_rows"), kClients) << "no request was batched with another";
  EXPECT_EQ(after["admitted"], 0);
  if (HasFailure()) ADD_FAILURE() << server.harness().log();
}

// The reply language, seen in the prompt's token count: the instruction to
// answer in Chinese is part of the prompt or not. X-UI-Lang wins over
// Accept-Language, which is read by its preference order.
TEST(HttpChatLanguage, HeadersChooseTheReplyLanguageByPreference) {
  ChatServer server({{"VESMAR_HTTP_FORCE_ZH", std::nullopt}});
  const auto prompt_tokens = [&](const Headers& extra) {
    auto headers = json_headers(server.key());
    headers.insert(headers.end(), extra.begin(), extra.end());
    const auto reply = http_request(server.port(), "POST", "/v1/chat/completions", headers, chat_body("hello", false));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? json::parse(reply.body)["usage"]["prompt_tokens"].get<int>() : -1;
  };
  const struct {
    Headers headers;
    bool chinese;
  } cases[] = {
      {{{"accept-language", "fr, en;q=0.8"}}, false},
      {{{"accept-language", "zh-CN,en;q=0.9"}}, true},
      {{{"accept-language", "en;q=0.5 , zh-TW ; q = 0.8"}}, true},
      {{{"accept-language", "de-DE, en-GB;q=0.7, zh;q=0.6"}}, false},
      {{{"accept-language", "en;q=0, fr"}}, true},
      {{{"accept-language", "fr-FR"}}, true},
      {{{"x-ui-lang", "zh"}, {"accept-language", "en"}}, true},
      {{{"x-ui-lang", "en"}, {"accept-language", "zh-CN"}}, false},
      {{}, true},
  };
  const int english = prompt_tokens({{"x-ui-lang", "en"}});
  const int chinese = prompt_tokens({{"x-ui-lang", "zh"}});
  ASSERT_LT(english, chinese);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "-" : c.headers.back().second);
    EXPECT_EQ(prompt_tokens(c.headers), c.chinese ? chinese : english);
  }
}

// Served: org/tiny (registered), a/dup and b/dup; VESMAR_MODEL_PATH names a
// folder "pathmodel" that the tests create and remove.
class HttpModelIds : public ::testing::Test {
 protected:
  HttpModelIds()
      : path_model_(scratch_.path() / "pathmodel"),
        server_({{"NORVIX_HARNESS_EXTRA_SERVED_IDS", "a/dup,b/dup"}, {"VESMAR_MODEL_PATH", path_model_.string()}}) {
    auto store = open_app_store(server_.harness().data_dir());
    if (!store) throw std::runtime_error(store.error().to_string());
    store_ = *store;
    exec_sql(*store_,
             "INSERT INTO openai_model_alias (alias, canonical_model_id, updated_at) VALUES "
             "('Fast', 'pathmodel', 1), ('tiny-alias', 'org/tiny', 1)");
  }

  std::set<std::string> listed() {
    auto reply = http_request(server_.port(), "GET", "/v1/models", json_headers(server_.key()));
    const auto body = json::parse(reply.body);
    std::set<std::string> ids;
    for (const auto& m : body["data"]) ids.insert(m["id"].get<std::string>());
    return ids;
  }
  // The id GET /v1/models/{id} answers, or "404" (with the OpenAI error
  // body). A "/" in the id is sent percent-encoded, as current client
  // libraries send it, or as it stands, as openai-python 1.x sent it.
  std::string looked_up(std::string id, bool encoded = true) {
    for (auto at = id.find('/'); encoded && at != std::string::npos; at = id.find('/', at)) id.replace(at, 1, "%2F");
    auto reply = http_request(server_.port(), "GET", "/v1/models/" + id, json_headers(server_.key()));
    if (reply.status == 404) {
      EXPECT_EQ(json::parse(reply.body)["error"]["code"], "model_not_found") << reply.body;
      return "404";
    }
    return json::parse(reply.body)["id"];
  }
  int chat_status(const std::string& model, const std::string& key) {
    return post_chat(server_.port(), key, chat_body("hi", false, model)).status;
  }

  TempDir scratch_;
  std::filesystem::path path_model_;
  ChatServer server_;
  std::shared_ptr<AppStore> store_;
};

TEST_F(HttpModelIds, LastPathSegmentResolvesOnlyWhenUnique) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"org/tiny", "org/tiny"}, {"tiny", "org/tiny"}, {"dup", "404"},        {"a/dup", "a/dup"},
      {"x/tiny", "404"},        {"TINY", "404"},      {"tiny-alias", "org/tiny"}, {"fast", "404"},
  };
  for (const auto& [requested, expected] : cases) {
    SCOPED_TRACE(requested);
    EXPECT_EQ(looked_up(requested), expected);
    EXPECT_EQ(looked_up(requested, false), expected);
    EXPECT_EQ(chat_status(requested, server_.key()), expected == "404" ? 404 : 200);
  }
  // The whole rest of the path is the id.
  EXPECT_EQ(looked_up("org/tiny/extra", false), "404");
  EXPECT_EQ(looked_up("org//tiny", false), "404");
}

TEST_F(HttpModelIds, ManyRequestsLeaveTheSharedHandlesIntact) {
  // Each request once released a reference to the store it never took; a few
  // dozen requests closed the database under the server.
  for (int i = 0; i < 64; ++i) {
    auto reply = http_request(server_.port(), "GET", "/v1/models", json_headers(server_.key()));
    ASSERT_EQ(reply.status, 200) << "request " << i;
  }
  EXPECT_EQ(looked_up("tiny"), "org/tiny");
  EXPECT_EQ(server_.harness().log().find("bad parameter or other API misuse"), std::string::npos);
}

TEST_F(HttpModelIds, AliasAppearsAndDisappearsWithItsTarget) {
  auto ids = listed();
  EXPECT_TRUE(ids.count("tiny-alias"));
  EXPECT_FALSE(ids.count("Fast"));
  EXPECT_EQ(chat_status("fast", server_.key()), 404);

  std::filesystem::create_directories(path_model_);
  ids = listed();
  EXPECT_TRUE(ids.count("pathmodel"));
  EXPECT_TRUE(ids.count("Fast"));
  EXPECT_EQ(looked_up("fast"), "pathmodel");  // aliases ignore case
  EXPECT_EQ(chat_status("fast", server_.key()), 200);

  std::filesystem::remove(path_model_);
  ids = listed();
  EXPECT_FALSE(ids.count("pathmodel"));
  EXPECT_FALSE(ids.count("Fast"));
  EXPECT_EQ(chat_status("fast", server_.key()), 404);
}

TEST_F(HttpModelIds, KeyAllowedModelsMatchTheRequestedOrTheResolvedId) {
  // Keys made by another manager on the same database, as the command line would.
  AuthManager manager(store_);
  ASSERT_TRUE(manager.load_key_state().ok());
  auto make_key = [&](std::vector<std::string> allowed) {
    GenerateKeyParams params;
    params.name = "limited";
    params.permissions = {KeyPermission::Inference};
    params.allowed_models = std::move(allowed);
    auto key = manager.generate_key(params);
    EXPECT_TRUE(key.ok());
    return key.ok() ? key->secret : std::string();
  };
  const auto alias_only = make_key({"tiny-alias"});
  const auto canonical_only = make_key({"org/tiny"});
  const auto other = make_key({"other/model"});
  struct Case {
    const std::string& key;
    std::string model;
    int status;
  };
  const std::vector<Case> cases = {
      {alias_only, "tiny-alias", 200}, {canonical_only, "tiny-alias", 200}, {canonical_only, "tiny", 200},
      {alias_only, "org/tiny", 403},   {other, "tiny-alias", 403},          {other, "org/tiny", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto reply = post_chat(server_.port(), c.key, chat_body("hi", false, c.model));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 403) {
      EXPECT_EQ(json::parse(reply.body)["error"]["type"], "permission_denied");
    }
  }
}

}  // namespace
}  // namespace norvix::test

namespace norvix::test {
namespace {

TEST(HttpChatContent, MediaPartsAreRefusedWithTheirCodes) {
  TempDir images;
  write_file(images / "root/ok.png", "png");
  write_file(images / "outside.png", "secret");
  std::filesystem::create_symlink(images / "outside.png", images / "root/link.png");
  ChatServer server({{"VESMAR_HTTP_VLM", "1"}, {"VESMAR_HTTP_IMAGE_LOCAL_ROOT", (images / "root").string()}});
  auto body_with = [](const nlohmann::json& part) {
    return nlohmann::json{{"model", kServedModel},
                          {"messages", {{{"role", "user"}, {"content", {part}}}}}}
        .dump();
  };
  const struct {
    nlohmann::json part;
    std::string code;
  } cases[] = {
      {{{"type", "input_audio"}, {"input_audio", {{"data", "AAAA"}}}}, "unsupported_modality"},
      {{{"type", "image_url"}, {"image_url", {{"url", "../outside.png"}}}}, "invalid_image_input"},
      {{{"type", "image_url"}, {"image_url", {{"url", "./link.png"}}}}, "invalid_image_input"},
      {{{"type", "image_url"}, {"image_url", {{"url", "./ok.png"}}}}, "model_capability_mismatch"},
  };
  for (const auto& c : cases) {
    auto reply = post_chat(server.port(), server.key(), body_with(c.part));
    ASSERT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body)["error"]["code"], c.code) << c.part;
  }
}

// The model's own folder decides whether it takes pictures: a vision folder
// served from outside the models library, under an id that names no vision
// model, is not refused as text-only; a text folder still is.
TEST(HttpChatContent, AVisionFolderOutsideTheLibraryTakesPictures) {
  TempDir dirs;
  write_file(dirs / "images/ok.png", "png");
  write_file(dirs / "vision-0.5b/config.json", R"({"model_type": "qwen2_vl", "vision_config": {"depth": 2}})");
  write_file(dirs / "text-0.5b/config.json", R"({"model_type": "qwen2"})");
  const nlohmann::json body = {
      {"model", kServedModel},
      {"messages", {{{"role", "user"}, {"content", {{{"type", "image_url"}, {"image_url", {{"url", "./ok.png"}}}}}}}}}};
  for (const auto& [folder, refused] : {std::pair{"vision-0.5b", false}, std::pair{"text-0.5b", true}}) {
    ChatServer server({{"VESMAR_HTTP_VLM", "1"},
                       {"VESMAR_HTTP_IMAGE_LOCAL_ROOT", (dirs / "images").string()},
                       {"NORVIX_HARNESS_MODEL_PATH", (dirs / folder).string()}});
    const auto reply = post_chat(server.port(), server.key(), body.dump());
    const bool mismatch = reply.body.find("model_capability_mismatch") != std::string::npos;
    EXPECT_EQ(mismatch, refused) << folder << ": " << reply.status << " " << reply.body;
    if (!refused) {
      EXPECT_EQ(reply.status, 200) << reply.body;
    }
  }
}

}  // namespace
}  // namespace norvix::test
