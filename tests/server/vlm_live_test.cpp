// Image chats over HTTP on the real workers with the tiny generated
// vision-language model: the resident worker and the per-request script,
// streamed and not, a text chat on the same model, pictures that cannot be
// decoded or are too large, a stream beside a long picture stream, the
// official backend's `mlx_vlm.server`, a text-only model refusing pictures,
// and workers without mlx-vlm.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "support/chat_harness.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"
#include "support/vision_chat.h"

namespace norvix::test {
namespace {

using nlohmann::json;

// Pictures the worker refuses, and the words of its reason.
const std::string kNotAPicture = "not a known picture format";
struct Refused {
  std::string data_url;
  std::string words;
};
const Refused kRefused[] = {
    // Valid base64, but not a picture.
    {"data:image/png;base64,bm90IGEgcGljdHVyZQ==", kNotAPicture},
    // A 92-byte PNG whose header says 5000x4000: 60 MB of pixels, refused before decoding.
    {"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAE4gAAA+gCAIAAACZe2F9AAAADElEQVR4nGNgoAwAAABAAAG3NHzvAAAAAElFTkSuQmCC",
     "(5000x4000) exceeds the decoded image limit"},
    // The same at 4200x4200: 53 MB of pixels, past the limit of 48 MiB.
    {"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAEGgAABBoCAIAAABbVnrzAAAADElEQVR4nGNgoAwAAABAAAG3NHzvAAAAAElFTkSuQmCC",
     "image 1 (4200x4200) exceeds the decoded image limit of 50331648 bytes"},
    // Documents under picture types: an 8x8 EPS (a decoder of every format
    // would hand it to Ghostscript), a PDF and an SVG.
    {"data:image/png;base64,JSFQUy1BZG9iZS0zLjAgRVBTRi0zLjAKJSVCb3VuZGluZ0JveDogMCAwIDggOAolJUVuZENvbW1lbnRzCjAgMCBtb3ZldG8g"
     "OCA4IGxpbmV0byBzdHJva2UKc2hvd3BhZ2UKJSVFT0YK",
     kNotAPicture},
    {"data:image/jpeg;base64,JVBERi0xLjQKMSAwIG9iajw8L1R5cGUvQ2F0YWxvZy9QYWdlcyAyIDAgUj4+ZW5kb2JqCjIgMCBvYmo8PC9UeXBlL1Bh"
     "Z2VzL0tpZHNbXS9Db3VudCAwPj5lbmRvYmoKdHJhaWxlcjw8L1Jvb3QgMSAwIFI+PgolJUVPRgo=",
     kNotAPicture},
    {"data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHdpZHRoPSI4IiBoZWlnaHQ9IjgiPjxyZWN0"
     "IHdpZHRoPSI4IiBoZWlnaHQ9IjgiLz48L3N2Zz4=",
     kNotAPicture},
};
constexpr int kRefusedCount = static_cast<int>(std::size(kRefused));

// A `gs` first on PATH that notes each call in a file: no picture may reach
// an outside program.
class FakeGhostscript {
 public:
  FakeGhostscript() {
    write_file(dir_ / "gs", "#!/bin/sh\necho \"$@\" >> '" + called().string() + "'\nexit 1\n");
    std::filesystem::permissions(dir_ / "gs", std::filesystem::perms::owner_all);
  }
  std::pair<std::string, std::optional<std::string>> path_entry() const {
    const char* path = std::getenv("PATH");
    return {"PATH", dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin")};
  }
  std::filesystem::path called() const { return dir_ / "called"; }

 private:
  TempDir dir_;
};
// The picture's share of the prompt: the vision start, four image tokens and the vision end.
constexpr int kPictureTokens = 6;

HttpReply chat(const ChatServer& server, const std::optional<std::string>& image) {
  return post_chat(server.port(), server.key(), vision_chat_body(false, image).dump());
}

std::unique_ptr<HttpConnection> open_stream(const ChatServer& server, const json& request) {
  auto conn = std::make_unique<HttpConnection>(server.port());
  conn->send(build_request("POST", "/v1/chat/completions", json_headers(server.key()), request.dump()));
  EXPECT_EQ(conn->read_head().status, 200);
  return conn;
}

EventBody stream(const ChatServer& server, const std::optional<std::string>& image) {
  return read_events(*open_stream(server, vision_chat_body(true, image)));
}

json route_metrics(const ChatServer& server) {
  const auto reply = http_request(server.port(), "GET", "/api/v1/runtime", json_headers(server.key()));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return json::parse(reply.body)["inference"]["mlxRouteMetrics"];
}

// Checks the answer; answers the prompt's token count as the worker reported it.
int expect_answer(const HttpReply& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  if (reply.status != 200) return -1;
  const auto j = json::parse(reply.body);
  EXPECT_EQ(j["choices"][0]["message"]["content"], kVisionAnswer);
  EXPECT_EQ(j["choices"][0]["finish_reason"], "stop");
  return j["usage"]["prompt_tokens"].get<int>();
}

void expect_refused(const HttpReply& reply, const std::string& code, const std::string& words) {
  EXPECT_EQ(reply.status, 400) << reply.body;
  const auto error = json::parse(reply.body)["error"];
  EXPECT_EQ(error["code"], code) << reply.body;
  EXPECT_NE(error["message"].get<std::string>().find(words), std::string::npos) << reply.body;
}

class VlmLiveRoads : public ::testing::TestWithParam<bool> {};

TEST_P(VlmLiveRoads, ImageChatsStreamedAndNot) {
  const bool resident = GetParam();
  FakeGhostscript gs;
  auto env = vision_env(resident);
  env.push_back(gs.path_entry());
  ChatServer server(env, tiny_vlm_dir());

  // The picture went through the vision tower: its tokens are in the prompt
  // besides those of the same chat as text.
  const int with_picture = expect_answer(chat(server, kTinyPng));
  const int text_only = expect_answer(chat(server, std::nullopt));
  EXPECT_EQ(with_picture, text_only + kPictureTokens);
  const auto streamed = stream(server, kTinyPng);
  EXPECT_TRUE(streamed.clean_end) << streamed.cut_reason;
  EXPECT_EQ(streamed.text(), kVisionAnswer);

  // Pictures that cannot be read are refused with the reason; the worker keeps
  // serving: it is neither restarted nor asked to load the model again.
  const auto worker = probe(server.port(), "/__test/resident")["pid"];
  for (const auto& refused : kRefused) {
    expect_refused(chat(server, refused.data_url), "mlx_vlm_runtime", refused.words);
  }
  EXPECT_EQ(probe(server.port(), "/__test/resident")["pid"], worker);
  EXPECT_FALSE(std::filesystem::exists(gs.called())) << read_file(gs.called());
  EXPECT_EQ(expect_answer(chat(server, kTinyPng)), with_picture);

  const auto metrics = route_metrics(server);
  // Each refusal is answered where it happened, once: it never goes on to the
  // per-request script.
  EXPECT_EQ(metrics["mlxVlmRuntimeErrors"], kRefusedCount) << metrics;
  if (resident) {
    EXPECT_GE(metrics["residentBlockingOk"], 2) << metrics;
    EXPECT_EQ(metrics["subprocessBlockingCalls"], 0) << metrics;
    EXPECT_EQ(metrics["subprocessStreamCalls"], 0) << metrics;
  } else {
    EXPECT_EQ(metrics["residentBlockingOk"], 0) << metrics;
    EXPECT_GE(metrics["subprocessBlockingCalls"], 4) << metrics;
    EXPECT_EQ(metrics["subprocessStreamCalls"], 1) << metrics;
  }
  EXPECT_EQ(metrics["residentToSubprocessFallbacks"], 0) << metrics;
  EXPECT_EQ(metrics["workerNoVlmErrors"], 0) << metrics;
}

INSTANTIATE_TEST_SUITE_P(Roads, VlmLiveRoads, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "resident" : "per_request"); });

TEST(VlmLiveTest, AStreamBesideALongPictureStreamIsNotHeldBack) {
  ChatServer server(vision_env(true), tiny_vlm_dir());
  // A picture stream that does not end by itself.
  auto long_request = vision_chat_body(true, kTinyPng);
  long_request["max_tokens"] = 3000;
  long_request["logit_bias"] = endless_vision_bias();
  auto long_stream = open_stream(server, long_request);
  ASSERT_EQ(read_events(*long_stream, 2).data.size(), 2u);  // the role, then content: it runs

  // Read on its own thread until told to stop; notes whether it finished.
  std::atomic<bool> stop{false}, long_finished{false};
  std::thread reader([&] {
    while (!stop) {
      const auto event = read_events(*long_stream, 1);
      if (event.data.empty() || event.data[0] == "[DONE]" ||
          json::parse(event.data[0])["choices"][0]["finish_reason"].is_string()) {
        long_finished = true;
        return;
      }
    }
  });
  const auto text = stream(server, std::nullopt);
  const bool finished_first = long_finished;
  stop = true;
  reader.join();
  long_stream->abort();
  EXPECT_TRUE(text.clean_end) << text.cut_reason;
  EXPECT_EQ(text.text(), kVisionAnswer);
  // The text stream ended while the picture stream was still going.
  EXPECT_FALSE(finished_first);
}

TEST(VlmLiveTest, TextModelRefusesPictures) {
  ChatServer server(vision_env(true), tiny_model_dir());
  // The resident worker refuses, the router falls back to the per-request
  // script, which refuses as well: both count.
  expect_refused(chat(server, kTinyPng), "worker_no_vlm", "does not support image inputs");
  EXPECT_EQ(route_metrics(server)["workerNoVlmErrors"], 2);
  // Text still works.
  auto text = post_chat(server.port(), server.key(), chat_body("say the words please", false, kVisionModel));
  ASSERT_EQ(text.status, 200) << text.body;
  EXPECT_EQ(json::parse(text.body)["choices"][0]["message"]["content"], kVisionAnswer);
}

TEST(VlmLiveTest, WithoutMlxVlmPicturesAnswerMissingMlxVlm) {
  // A module of that name ahead of the installed package hides it from the workers.
  TempDir shadow;
  write_file(shadow / "mlx_vlm.py", "raise ImportError('hidden by the test')\n");
  auto env = vision_env(true);
  env.emplace_back("PYTHONPATH", shadow.path().string());
  ChatServer server(env, tiny_vlm_dir());
  expect_refused(chat(server, kTinyPng), "missing_mlx_vlm", "mlx-vlm is required");
  EXPECT_GE(route_metrics(server)["missingMlxVlmErrors"], 1);
}

TEST(VlmLiveTest, OfficialBackendAnswersPicturesThroughMlxVlmServer) {
  FakeGhostscript gs;
  auto env = vision_env(true);
  env.push_back(gs.path_entry());
  ChatServer server(env, tiny_vlm_dir());
  const auto put = http_request(server.port(), "PUT", "/api/v1/runtime/inference-backend",
                                json_headers(server.key()), R"({"backend":"official"})");
  ASSERT_EQ(put.status, 200) << put.body;
  const auto reply = chat(server, kTinyPng);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body)["choices"][0]["message"]["content"], kVisionAnswer);
  const auto streamed = stream(server, kTinyPng);
  EXPECT_TRUE(streamed.clean_end) << streamed.cut_reason;
  EXPECT_EQ(streamed.text(), kVisionAnswer);

  // Only pictures within the workers' limits reach mlx_vlm.server, streamed
  // or not, refused in the workers' words.
  for (const auto& refused : kRefused) {
    SCOPED_TRACE(refused.words);
    expect_refused(chat(server, refused.data_url), "mlx_vlm_runtime", refused.words);
    // A stream ends with the same reason in its error event, without [DONE].
    const auto failed = stream(server, refused.data_url);
    EXPECT_TRUE(failed.clean_end) << failed.cut_reason;
    EXPECT_EQ(failed.error().value("code", ""), "mlx_vlm_runtime") << failed.error();
    EXPECT_NE(failed.error().value("message", "").find(refused.words), std::string::npos) << failed.error();
    EXPECT_EQ(std::count(failed.data.begin(), failed.data.end(), "[DONE]"), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(gs.called())) << read_file(gs.called());
  EXPECT_EQ(json::parse(chat(server, kTinyPng).body)["choices"][0]["message"]["content"], kVisionAnswer);
}

}  // namespace
}  // namespace norvix::test
