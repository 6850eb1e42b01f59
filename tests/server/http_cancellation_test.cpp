// The wall clock and a client that leaves, over real HTTP, on the roads that
// bypass the micro-batch queue: the answer (or the release of everything the
// request held) must not wait for the worker. The fake workers hold their
// request until the test releases them, which these tests never do, so any
// answer that comes proves the server did not wait for the worker.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/chat_harness.h"
#include "support/worker_hold.h"

namespace norvix::test {
namespace {

using nlohmann::json;

struct Road {
  const char* name;
  const char* target;
  bool resident;  // else the per-request worker
  bool stream = false;
};

// /v1/completions never joins a micro-batch; the chat road has it switched off.
const Road kRoads[] = {
    {"completions, resident worker", "/v1/completions", true},
    {"completions, per-request worker", "/v1/completions", false},
    {"chat without micro-batching, resident worker", "/v1/chat/completions", true},
    {"chat without micro-batching, per-request worker", "/v1/chat/completions", false},
};

EnvOverrides env_for(const Road& road, const WorkerHold& hold, EnvOverrides extra) {
  EnvOverrides env = {{"FAKE_HOLD_DIR", hold.dir()},
                      {"VESMAR_LEGACY_NONSTREAM_MICROBATCH", "0"},
                      {"VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "900000"},  // never the reason for an answer
                      {"VESMAR_MLX_RESIDENT", road.resident ? "1" : "0"}};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Sends a request whose worker holds `tag` and waits until it does; the
// worker's process id, or 0 when it never got the request.
int send_held(HttpConnection& conn, const ChatServer& server, const Road& road, const WorkerHold& hold,
              const std::string& tag) {
  const std::string content = road.resident ? "hold " + tag : "hold:" + tag;
  std::string body = std::string(road.target) == "/v1/completions"
                         ? json({{"model", kServedModel}, {"prompt", content}}).dump()
                         : chat_body(content, road.stream);
  conn.send(build_request("POST", road.target, json_headers(server.key()), body));
  return hold.wait_held(tag);
}

json wait_closed_turn(std::uint16_t port) {
  const auto usage = wait_for_probe(port, "/__test/usage", [](const json& u) { return u["open"] == 0; });
  EXPECT_EQ(usage["open"], 0);
  return usage["recent"].empty() ? json::object() : usage["recent"][0];
}

TEST(HttpNonStreamCancellation, WallClockAnswers504WhileTheWorkerIsStillHeld) {
  for (const auto& road : kRoads) {
    SCOPED_TRACE(road.name);
    WorkerHold hold;
    ChatServer server(env_for(road, hold, {{"VESMAR_CHAT_TIMEOUT_SECS", "5"}}));
    // A started resident worker, so the time limit is not spent on its start.
    // On a loaded machine a first start can outlast the short limit set here:
    // warming up may take a few tries.
    HttpReply warm;
    for (int attempt = 0; attempt < 3 && warm.status != 200; ++attempt) {
      warm = post_chat(server.port(), server.key(), chat_body("warm up", false));
    }
    ASSERT_EQ(warm.status, 200) << warm.body;
    HttpConnection conn(server.port());
    const int pid = send_held(conn, server, road, hold, "wall");
    ASSERT_GT(pid, 0) << "the worker never got the request";
    const auto reply = conn.read_reply();
    EXPECT_EQ(reply.status, 504) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["error"]["code"], "inference_timeout");
    EXPECT_TRUE(WorkerHold::wait_gone(pid)) << "the abandoned worker " << pid << " was not stopped";
    const auto turn = wait_closed_turn(server.port());
    EXPECT_EQ(turn["success"], false);
    EXPECT_EQ(turn["error"], "inference wall-clock timeout");
    // The permit goes back as the request's work unwinds, which may be just
    // after its turn closed.
    const auto admission =
        wait_for_probe(server.port(), "/__test/admission", [](const json& a) { return a["admitted"] == 0; });
    EXPECT_EQ(admission["admitted"], 0);
  }
}

TEST(HttpNonStreamCancellation, ClientLeavingReleasesItsHoldAndStopsTheWorker) {
  std::vector<Road> roads(std::begin(kRoads), std::end(kRoads));
  // A stream on the per-request road: its child is silent when the client leaves.
  roads.push_back({"streamed chat, per-request worker", "/v1/chat/completions", false, true});
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    WorkerHold hold;
    ChatServer server(env_for(road, hold, {}));
    HttpConnection conn(server.port());
    const int pid = send_held(conn, server, road, hold, "left");
    ASSERT_GT(pid, 0) << "the worker never got the request";
    EXPECT_EQ(probe(server.port(), "/__test/admission")["admitted"], 1);
    EXPECT_EQ(probe(server.port(), "/__test/usage")["open"], 1);

    conn.abort();  // a reset: a plain close could be a half-close that still wants its answer
    const auto admission =
        wait_for_probe(server.port(), "/__test/admission", [](const json& a) { return a["admitted"] == 0; });
    EXPECT_EQ(admission["admitted"], 0);
    EXPECT_EQ(wait_closed_turn(server.port())["success"], false);
    EXPECT_TRUE(WorkerHold::wait_gone(pid)) << "the abandoned worker " << pid << " was not stopped";
    // The next request is served by a fresh worker.
    const auto after = post_chat(server.port(), server.key(), chat_body("after leaving", false));
    ASSERT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(json::parse(after.body)["choices"][0]["message"]["content"], "echo:after leaving");
    // Leaving is no failure of the server's.
    EXPECT_EQ(server.harness().log().find("chat stream failed"), std::string::npos) << server.harness().log();
  }
}

TEST(HttpNonStreamCancellation, StoppingTheServerWhileAWorkerIsHeldEndsCleanly) {
  // The request's blocking call is still running when the server stops: the
  // stop must neither wait for the worker nor leave the call a freed context.
  const Road road = kRoads[0];
  WorkerHold hold;
  ChatServer server(env_for(road, hold, {}));
  HttpConnection conn(server.port());
  const int pid = send_held(conn, server, road, hold, "stop");
  ASSERT_GT(pid, 0) << "the worker never got the request";
  EXPECT_EQ(server.harness().stop(), 0) << server.harness().log();
  EXPECT_TRUE(WorkerHold::wait_gone(pid)) << "the worker " << pid << " outlived the server";
  EXPECT_EQ(server.harness().log().find("AddressSanitizer"), std::string::npos) << server.harness().log();
}

}  // namespace
}  // namespace norvix::test
