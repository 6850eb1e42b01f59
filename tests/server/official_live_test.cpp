// The official backend with the real `mlx_lm.server` on the tiny generated
// model, switched on over HTTP: the same text as the legacy backend, upstream
// usage, the official OpenAI clients, a child killed mid-stream, and no child
// left once the server stops.
#include <gtest/gtest.h>
#include "test_locations.h"
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "support/chat_harness.h"
#include "support/mlx_fixture.h"
#include "support/run_program.h"

namespace norvix::test {
namespace {

const std::string kPrompt = "say the words please";
const std::string kAnswer = "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11";

Headers english(const std::string& key) {
  auto h = json_headers(key);
  h.emplace_back("x-ui-lang", "en");
  return h;
}

nlohmann::json runtime(const ChatServer& server) {
  auto reply = http_request(server.port(), "GET", "/api/v1/runtime", json_headers(server.key()));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return nlohmann::json::parse(reply.body);
}

nlohmann::json chat(const ChatServer& server, const nlohmann::json& extra = nlohmann::json::object()) {
  auto body = nlohmann::json::parse(chat_body(kPrompt, false));
  body["temperature"] = 0;
  body.update(extra);
  auto reply = http_request(server.port(), "POST", "/v1/chat/completions", english(server.key()), body.dump());
  EXPECT_EQ(reply.status, 200) << reply.body;
  return nlohmann::json::parse(reply.body);
}

EventBody stream(const ChatServer& server, std::optional<std::size_t> max_events = std::nullopt,
                 const nlohmann::json& extra = nlohmann::json::object()) {
  auto body = nlohmann::json::parse(chat_body(kPrompt, true));
  body["temperature"] = 0;
  body.update(extra);
  HttpConnection conn(server.port());
  conn.send(build_request("POST", "/v1/chat/completions", english(server.key()), body.dump()));
  auto head = conn.read_head();
  EXPECT_EQ(head.status, 200);
  return read_events(conn, max_events);
}

std::optional<int> official_pid(const ChatServer& server) {
  const auto ids = probe(server.port(), "/__test/official");
  if (ids["text_pid"].is_null()) return std::nullopt;
  return ids["text_pid"].get<int>();
}

TEST(OfficialLiveTest, RealServerAnswersLikeTheLegacyBackend) {
  ChatServer server({{"HF_HUB_OFFLINE", "1"}, {"VESMAR_INFERENCE_BACKEND", std::nullopt}}, tiny_model_dir());
  auto legacy = chat(server);
  const std::string legacy_text = legacy["choices"][0]["message"]["content"];
  EXPECT_EQ(legacy_text, kAnswer);
  EXPECT_TRUE(runtime(server)["official_lm_health_ok"].is_null());

  const auto put = http_request(server.port(), "PUT", "/api/v1/runtime/inference-backend",
                                json_headers(server.key()), R"({"backend":"official"})");
  ASSERT_EQ(put.status, 200) << put.body;
  auto before = runtime(server);
  EXPECT_EQ(before["official_lm_health_ok"], false);
  EXPECT_EQ(before["health_ok"], false);

  auto official = chat(server);
  EXPECT_EQ(official["choices"][0]["message"]["content"], legacy_text);
  EXPECT_EQ(official["choices"][0]["finish_reason"], "stop");
  // The upstream's counts: six prompt words and the twelve answer words plus the end.
  EXPECT_EQ(official["usage"]["prompt_tokens"], 6);
  EXPECT_EQ(official["usage"]["completion_tokens"], 13);
  const auto streamed = stream(server);
  EXPECT_TRUE(streamed.clean_end) << streamed.cut_reason;
  EXPECT_EQ(streamed.text(), legacy_text);
  auto after = runtime(server);
  EXPECT_EQ(after["official_lm_health_ok"], true);
  EXPECT_EQ(after["health_ok"], true);
  EXPECT_EQ(after["official_vlm_health_ok"], false);

  // Both official client libraries, unchanged, against the official backend.
  const auto source = std::filesystem::path(NORVIX_TEST_SOURCE_DIR);
  ScopedEnv env;
  point_clients_at(env, server);
  const auto py = run_program(test_python(), {test_python(), "-m", "pytest", "-q", "-p", "no:cacheprovider",
                                              (source / "tests/python/test_openai_client.py").string(), "-k",
                                              "chat_non_streamed_and_streamed or text_completion"});
  EXPECT_EQ(py.exit_code, 0) << py.out << py.err;
  const auto node = run_program(node_program(), {"node", (source / "tests/node/openai_client.mjs").string(), "official"});
  EXPECT_EQ(node.exit_code, 0) << node.out << node.err;

  // A child killed in the middle of a stream ends that stream with an error;
  // the next request starts a new child.
  const auto first = official_pid(server);
  ASSERT_TRUE(first);
  auto body = nlohmann::json::parse(chat_body(kPrompt, true));
  body["max_tokens"] = 4000;
  body["logit_bias"] = {{"1", -100}, {"5", 100}};  // never ends by itself
  HttpConnection conn(server.port());
  conn.send(build_request("POST", "/v1/chat/completions", english(server.key()), body.dump()));
  ASSERT_EQ(conn.read_head().status, 200);
  const auto some = read_events(conn, 3);
  ASSERT_EQ(some.data.size(), 3u);
  ::kill(*first, SIGKILL);
  // The failed stream ends with its error event and no "[DONE]".
  const auto rest = read_events(conn);
  EXPECT_TRUE(rest.clean_end) << rest.cut_reason;
  EXPECT_EQ(std::count(rest.data.begin(), rest.data.end(), "[DONE]"), 0);
  EXPECT_TRUE(rest.error().is_object()) << nlohmann::json(rest.data).dump();
  EXPECT_EQ(chat(server)["choices"][0]["message"]["content"], legacy_text);
  const auto second = official_pid(server);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);

  // Stopping the server stops its child.
  EXPECT_EQ(server.harness().stop(), 0);
  EXPECT_TRUE(process_group_gone(*second));
}

}  // namespace
}  // namespace norvix::test
