// A growing chat against the server in this process and against
// `python -m mlx_lm.server` from the test venv, both on 127.0.0.1 with the
// same generated model (2 layers, 128 wide, never ending by itself, so every
// reply runs to its limit and prefill shows): 10 streamed turns, each
// resending the whole conversation with about 200 more prompt tokens and the
// previous reply. Rounds are interleaved (the two servers alternate which goes
// first), each round a conversation of its own; it prints the time to first
// token at turns 1, 5 and 10 and the whole conversation's time for both, and
// the ratios (ours / theirs for the first token, theirs / ours for the whole
// conversation, so above 1 is faster), min / median / max over the rounds.
// Asserts nothing. Run from the build folder.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_http_client.h"
#include "bench_python.h"
#include "bench_server.h"

using namespace norvix;

namespace {

constexpr int kRounds = 3;
constexpr int kTurns = 10;
constexpr int kReplyTokens = 64;  // the server's least token limit
constexpr const char* kModelId = "bench/wide";
const char* const kWords[] = {"hello", "hi", "say", "the", "words", "please", "you", "are", "a", "helpful", "assistant", "x"};

struct Target {
  std::string url;
  bool ours = false;  // ours names the model; mlx_lm.server uses the one it loaded
};

// About 200 word-level tokens, different for every round and turn.
std::string user_turn(int round, int turn) {
  std::string text = kWords[(round * 5) % 12];
  for (int i = 0; i < 199; ++i) text += std::string(" ") + kWords[(i * (turn + 2) + round) % 12];
  return text;
}

// The reply text of a streamed answer.
std::string streamed_text(const std::string& body) {
  std::string text;
  for (std::size_t at = body.find("data: {"); at != std::string::npos; at = body.find("data: {", at + 1)) {
    const auto end = body.find("\n\n", at);
    const auto chunk = nlohmann::json::parse(body.substr(at + 6, end - at - 6), nullptr, false);
    const auto pointer = nlohmann::json::json_pointer("/choices/0/delta/content");
    if (!chunk.is_discarded() && chunk.contains(pointer) && chunk.at(pointer).is_string())
      text += chunk.at(pointer).get<std::string>();
  }
  return text;
}

struct Conversation {
  std::vector<double> ttft;  // per turn
  double seconds = 0;
};

Conversation converse(const Target& t, int round) {
  Conversation c;
  nlohmann::json messages = nlohmann::json::array();
  for (int turn = 0; turn < kTurns; ++turn) {
    messages.push_back({{"role", "user"}, {"content", user_turn(round, turn)}});
    nlohmann::json body = {{"messages", messages}, {"temperature", 0}, {"max_tokens", kReplyTokens}, {"stream", true}};
    if (t.ours) body["model"] = kModelId;
    const auto call = bench::post_chat(t.url, body.dump(), true);
    if (call.status != 200 || call.piece_times.empty()) {
      std::fprintf(stderr, "%s: status %ld %s\n", t.url.c_str(), call.status, call.body.substr(0, 300).c_str());
      std::exit(1);
    }
    c.ttft.push_back(call.piece_times.front());
    c.seconds += call.seconds;
    messages.push_back({{"role", "assistant"}, {"content", streamed_text(call.body)}});
  }
  return c;
}

}  // namespace

int main() {
  const auto model = bench::generated_model("bench-wide-endless-model", {"--endless", "--layers", "2", "--width", "128"});
  bench::set_worker_environment();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto server = std::make_unique<bench::InProcessServer>(
      kModelId, model, (std::filesystem::current_path() / "bench-multiturn-data").string());
  const Target ours{server->chat_url(), true};
  auto reference = bench::start_mlx_lm_server(model);
  const Target theirs{reference.chat_url, false};

  converse(ours, kRounds);  // warm-up: our worker loads the model; both compile their kernels
  converse(theirs, kRounds);

  const int shown[] = {1, 5, 10};
  std::vector<double> ttft_ratio[3], whole_ratio;
  double ttft_ours[3] = {}, ttft_theirs[3] = {}, whole_ours = 0, whole_theirs = 0;
  for (int round = 0; round < kRounds; ++round) {
    Conversation a, b;
    if (round % 2 == 0) {
      a = converse(ours, round);
      b = converse(theirs, round);
    } else {
      b = converse(theirs, round);
      a = converse(ours, round);
    }
    for (int i = 0; i < 3; ++i) {
      const int turn = shown[i] - 1;
      ttft_ratio[i].push_back(a.ttft[turn] / b.ttft[turn]);
      ttft_ours[i] += a.ttft[turn] / kRounds;
      ttft_theirs[i] += b.ttft[turn] / kRounds;
    }
    whole_ratio.push_back(b.seconds / a.seconds);
    whole_ours += a.seconds / kRounds;
    whole_theirs += b.seconds / kRounds;
  }
  std::printf("%d turns of ~200 prompt tokens and %d reply tokens, %d rounds\n", kTurns, kReplyTokens, kRounds);
  for (int i = 0; i < 3; ++i) {
    const auto s = bench::spread_of(ttft_ratio[i]);
    std::printf("turn %2d first token: ours %.1f ms, mlx_lm.server %.1f ms; ratio (ours / theirs) %.2f / %.2f / %.2f\n",
                shown[i], ttft_ours[i] * 1e3, ttft_theirs[i] * 1e3, s.min, s.median, s.max);
  }
  const auto w = bench::spread_of(whole_ratio);
  std::printf("whole conversation: ours %.0f ms, mlx_lm.server %.0f ms; speed ratio (theirs / ours) %.2f / %.2f / %.2f\n",
              whole_ours * 1e3, whole_theirs * 1e3, w.min, w.median, w.max);

  reference.child->terminate();
  curl_global_cleanup();
  return 0;
}
