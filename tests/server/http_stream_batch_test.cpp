// Streamed chats on the real tiny model sharing the resident worker's
// generation batch, over real HTTP: each stream keeps its own text, the
// streams run side by side, and clients that leave are cancelled without
// costing the worker or the clients that stay.
//
// The real-model tests make the streams meet in one batch whatever the machine's speed, the
// test holds the worker's slot (/__test/hold_resident) while they open, so
// they all wait for the same session start; then it lets go.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/chat_harness.h"
#include "support/mlx_fixture.h"

namespace norvix::test {
namespace {

using nlohmann::json;

constexpr int kStreams = 8;

std::string stream_body(int i) {
  json message = {{"role", "user"}, {"content", "say the words " + std::to_string(i)}};
  // The model says "w0 w1 ... w11" whatever the prompt: a different stop
  // text gives every stream its own text.
  return json{{"model", kServedModel},
              {"messages", json::array({message})},
              {"stream", true},
              {"temperature", 0},
              {"stop", json::array({"w" + std::to_string(4 + i)})}}
      .dump();
}

constexpr const char* kChatRoute = "/v1/chat/completions";
// The same route with each piece of the answer stamped by the server with its
// place among the pieces of every stream (": seq N" before it).
constexpr const char* kStampedChatRoute = "/__test/stamped/v1/chat/completions";

std::unique_ptr<HttpConnection> open_stream(const ChatServer& server, int i, const char* route = kChatRoute) {
  auto conn = std::make_unique<HttpConnection>(server.port());
  conn->send(build_request("POST", route, json_headers(server.key()), stream_body(i)));
  const auto head = conn->read_head();
  EXPECT_EQ(head.status, 200) << head.body;
  return conn;
}

// What one client read, with the server's stamps (see kStampedChatRoute) of
// the pieces that carried its first content and its finish chunk; -1 when the
// route stamps nothing.
struct StreamRead {
  std::string text;
  bool done = false;  // "[DONE]" arrived and the body ended cleanly
  long first_content = -1;
  long finish = -1;
  std::string cut_reason;
};

StreamRead read_stream(HttpConnection& conn) {
  StreamRead r;
  std::string buffer;
  bool saw_done = false;
  long stamp = -1;
  try {
    while (auto chunk = conn.read_chunk()) {
      buffer += *chunk;
      for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
        const std::string event = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        if (event.rfind(": seq ", 0) == 0) {
          stamp = std::stol(event.substr(6));
          continue;
        }
        if (event.rfind("data: ", 0) != 0) continue;
        const auto data = event.substr(6);
        if (data == "[DONE]") {
          saw_done = true;
          continue;
        }
        const auto choice = json::parse(data)["choices"][0];
        const auto& content = choice["delta"]["content"];
        if (content.is_string() && !content.get<std::string>().empty()) {
          if (r.first_content < 0) r.first_content = stamp;
          r.text += content.get<std::string>();
        }
        if (choice["finish_reason"].is_string()) r.finish = stamp;
      }
    }
    r.done = saw_done;
  } catch (const std::runtime_error& e) {
    r.cut_reason = e.what();
  }
  return r;
}

class HttpStreamBatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ChatServer({{"OLLAMA_NUM_PARALLEL", "16"},
                              {"OLLAMA_MAX_QUEUE", "16"},
                              {"HF_HUB_OFFLINE", "1"},
                              {"VESMAR_HF_ENDPOINT", "http://127.0.0.1:9"}},
                             tiny_model_dir());
    // Each request alone, at temperature 0: the texts the batch must match.
    for (int i = 0; i < kStreams; ++i) {
      auto conn = open_stream(*server_, i);
      alone_[i] = read_stream(*conn).text;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static json resident() { return probe(server_->port(), "/__test/resident"); }
  static void wait_batched(std::size_t n) {
    const auto got = wait_for_probe(server_->port(), "/__test/batched",
                                    [n](const json& j) { return j["batched_streams"] == n; });
    ASSERT_EQ(got["batched_streams"], n);
  }

  // Opens the streams while the slot is held, lets go, and reads them all;
  // the clients in `leaving` abort once they have their first content.
  static std::vector<StreamRead> run_batch(const std::vector<int>& requests, const std::vector<bool>& leaving,
                                           const char* route = kChatRoute) {
    std::vector<std::unique_ptr<HttpConnection>> conns;
    {
      SlotHold hold(*server_);
      for (int i : requests) conns.push_back(open_stream(*server_, i, route));
      wait_batched(requests.size());
      hold.release();
    }
    std::vector<StreamRead> reads(requests.size());
    std::vector<std::thread> clients;
    for (std::size_t k = 0; k < requests.size(); ++k) {
      clients.emplace_back([&, k] {
        if (leaving[k]) {
          reads[k].text = read_events(*conns[k], 2).text();  // role chunk and the first content
          conns[k]->abort();
          return;
        }
        reads[k] = read_stream(*conns[k]);
      });
    }
    for (auto& t : clients) t.join();
    return reads;
  }

  static ChatServer* server_;
  static std::string alone_[kStreams];
};

ChatServer* HttpStreamBatch::server_ = nullptr;
std::string HttpStreamBatch::alone_[kStreams];

TEST_F(HttpStreamBatch, EightStreamsShareTheBatchAndKeepTheirOwnTexts) {
  for (int i = 0; i < kStreams; ++i) ASSERT_FALSE(alone_[i].empty()) << i;
  ASSERT_NE(alone_[0], alone_[1]);
  std::vector<int> requests;
  for (int i = 0; i < kStreams; ++i) requests.push_back(i);
  const auto reads = run_batch(requests, std::vector<bool>(kStreams, false), kStampedChatRoute);
  long last_first = -1, first_finish = -1;
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(reads[i].done) << reads[i].cut_reason;
    EXPECT_EQ(reads[i].text, alone_[i]);
    ASSERT_GE(reads[i].first_content, 0);
    ASSERT_GE(reads[i].finish, 0);
    last_first = std::max(last_first, reads[i].first_content);
    first_finish = first_finish < 0 ? reads[i].finish : std::min(first_finish, reads[i].finish);
  }
  // Served one after another, the last stream's first token would come after
  // the first stream's end.
  EXPECT_LT(last_first, first_finish) << "a stream finished before every stream had a token";
}

TEST_F(HttpStreamBatch, ClientsLeavingMidBatchCostNeitherTheWorkerNorTheOthers) {
  const auto before = resident();
  ASSERT_NE(before["pid"], 0);
  struct Case {
    const char* name;
    int rounds;
    std::vector<bool> leaving;
  };
  // One departure in a full batch; then 200 departures in bursts of 8 with
  // 2 clients that stay in each.
  const Case kCases[] = {
      {"one leaves", 1, {true, false, false, false, false, false, false, false}},
      {"burst of 200", 25, {true, true, false, true, true, true, false, true, true, true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<int> requests;
    for (std::size_t k = 0; k < c.leaving.size(); ++k) requests.push_back(static_cast<int>(k % kStreams));
    for (int round = 0; round < c.rounds; ++round) {
      const auto reads = run_batch(requests, c.leaving);
      for (std::size_t k = 0; k < reads.size(); ++k) {
        if (c.leaving[k]) continue;
        EXPECT_TRUE(reads[k].done) << "round " << round << " stream " << k << ": " << reads[k].cut_reason;
        EXPECT_EQ(reads[k].text, alone_[requests[k]]) << "round " << round << " stream " << k;
      }
      if (HasFailure()) break;
    }
  }
  wait_batched(0);
  const auto after = resident();
  EXPECT_EQ(after["pid"], before["pid"]) << "a departure replaced the worker";
  EXPECT_EQ(after["errors_total"], before["errors_total"]) << "a departure was counted as a worker failure";
  EXPECT_EQ(after["error_streak"], 0);
  if (HasFailure()) ADD_FAILURE() << server_->harness().log();
}

// With the fake worker: a client that leaves is cancelled and drained, and
// the worker stays; only a worker that does not answer the cancel within the
// bound (the read time-out here) is replaced, which is a worker failure.
TEST(HttpStreamBatchFake, ALeaverIsCancelledAndOnlyADeafWorkerIsReplaced) {
  ChatServer server(EnvOverrides{{"VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "3000"}});
  struct Case {
    const char* content;
    bool replaced;
  };
  for (const Case& c : {Case{"slowstream", false}, Case{"deaf", true}}) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(post_chat(server.port(), server.key(), chat_body("warm up", false)).status, 200);
    const auto before = probe(server.port(), "/__test/resident");
    auto conn = std::make_unique<HttpConnection>(server.port());
    conn->send(build_request("POST", "/v1/chat/completions", json_headers(server.key()), chat_body(c.content, true)));
    ASSERT_EQ(conn->read_head().status, 200);
    ASSERT_EQ(read_events(*conn, 2).data.size(), 2u);  // the role chunk and the first delta
    conn->abort();
    const auto after_leaving = post_chat(server.port(), server.key(), chat_body("after leaving", false));
    ASSERT_EQ(after_leaving.status, 200) << after_leaving.body;
    EXPECT_EQ(json::parse(after_leaving.body)["choices"][0]["message"]["content"], "echo:after leaving");
    const auto after = probe(server.port(), "/__test/resident");
    EXPECT_EQ(after["pid"] != before["pid"], c.replaced);
    EXPECT_EQ(after["errors_total"].get<int>() - before["errors_total"].get<int>(), c.replaced ? 1 : 0);
  }
  if (HasFailure()) ADD_FAILURE() << server.harness().log();
}


// A model whose output has rows past its tokenizer's table (40 against 29,
// as many released checkpoints), which after its last word prefers the
// padding id 35: streams beside one whose logit_bias names id 35 finish as
// they do alone, the biased one is refused with 400 before it starts, and the
// worker is the same process throughout.
TEST(HttpStreamBatchPadded, ALogitBiasPastTheTokenizerIsRefusedAndTheOtherStreamsFinish) {
  ChatServer server({{"VESMAR_NUM_PARALLEL", "8"},
                     {"OLLAMA_MAX_QUEUE", "16"},
                     {"HF_HUB_OFFLINE", "1"},
                     {"VESMAR_HF_ENDPOINT", "http://127.0.0.1:9"}},
                    padded_model_dir());
  constexpr int kOthers = 3;
  const auto body = [](int i, const json& bias) {
    json b = json::parse(chat_body("say the words " + std::to_string(i), true));
    b["max_tokens"] = 64;
    b["temperature"] = 0;
    if (!bias.is_null()) b["logit_bias"] = bias;
    return b.dump();
  };
  const auto open = [&](int i) {
    auto conn = std::make_unique<HttpConnection>(server.port());
    conn->send(build_request("POST", kChatRoute, json_headers(server.key()), body(i, nullptr)));
    EXPECT_EQ(conn->read_head().status, 200);
    return conn;
  };
  std::string alone[kOthers];
  for (int i = 0; i < kOthers; ++i) {
    alone[i] = read_stream(*open(i)).text;
    EXPECT_EQ(alone[i], "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11") << i;
  }
  const auto pid = probe(server.port(), "/__test/resident")["pid"];
  ASSERT_NE(pid, 0);

  const json past_the_tokenizer = {{"35", 10000}};
  std::vector<std::unique_ptr<HttpConnection>> conns;
  {
    SlotHold hold(server);
    for (int i = 0; i < kOthers; ++i) conns.push_back(open(i));
    HttpConnection biased(server.port());
    biased.send(build_request("POST", kChatRoute, json_headers(server.key()), body(kOthers, past_the_tokenizer)));
    EXPECT_EQ(biased.read_head().status, 400) << "the biased stream was not refused before it started";
    const auto got = wait_for_probe(server.port(), "/__test/batched",
                                    [](const json& j) { return j["batched_streams"] == kOthers; });
    ASSERT_EQ(got["batched_streams"], kOthers);
    hold.release();
  }
  for (int i = 0; i < kOthers; ++i) {
    SCOPED_TRACE(i);
    const auto read = read_stream(*conns[i]);
    EXPECT_TRUE(read.done) << read.cut_reason;
    EXPECT_EQ(read.text, alone[i]);
  }
  EXPECT_EQ(probe(server.port(), "/__test/resident")["pid"], pid);

  // Unstreamed the same on both roads: the refusal names the tokenizer's size.
  auto chat = json::parse(body(kOthers, past_the_tokenizer));
  chat["stream"] = false;
  const json completion = {
      {"model", kServedModel}, {"prompt", "say the words"}, {"max_tokens", 64}, {"logit_bias", past_the_tokenizer}};
  for (const auto& [route, request] : {std::pair{kChatRoute, chat}, std::pair{"/v1/completions", completion}}) {
    SCOPED_TRACE(route);
    HttpConnection conn(server.port());
    conn.send(build_request("POST", route, json_headers(server.key()), request.dump()));
    const auto refused = conn.read_reply();
    EXPECT_EQ(refused.status, 400) << refused.body;
    const auto error = json::parse(refused.body).value("error", json());
    EXPECT_EQ(error.value("code", ""), "invalid_logit_bias") << refused.body;
    EXPECT_EQ(error.value("message", ""), "logit_bias token id 35 is outside the model's vocabulary of 29 tokens");
  }
  EXPECT_EQ(probe(server.port(), "/__test/resident")["pid"], pid);
}

}  // namespace
}  // namespace norvix::test
