// Stopping the server while a request's work is still running on the blocking
// pool: the stop ends within its bound, and the work that returns afterwards
// resumes into memory that is still there (ASan watches every case).
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "server/http/blocking_pool.h"
#include "server/error_response.h"
#include "server/local_server_runner.h"
#include "storage/app_store.h"
#include "support/chat_harness.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"
#include "support/worker_hold.h"

namespace norvix {
namespace {

using test::http_request;

std::uint16_t free_port() {
  boost::asio::io_context ioc;
  auto l = TcpListener::bind(ioc, "127.0.0.1", 0);
  return l ? l->port() : 0;
}

// A blocking job that waits until the test releases it, and the points the
// test waits for: the job has started, the handler has ended (normally or
// by cancellation) on its connection's side.
struct HeldJob {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool released = false;
  bool handler_ended = false;

  void set(bool HeldJob::*flag) {
    std::lock_guard lock(mu);
    this->*flag = true;
    cv.notify_all();
  }
  bool wait(bool HeldJob::*flag) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return this->*flag; });
  }
};

ExtraRoutes held_job_route(std::shared_ptr<HeldJob> job) {
  return [job](Router& router, const ApiServerState&) {
    router.get("/__test/held", [job](HttpRequest&) -> Awaitable<HttpResponse> {
      struct EndMark {
        std::shared_ptr<HeldJob> job;
        ~EndMark() { job->set(&HeldJob::handler_ended); }
      } end_mark{job};
      auto work = [job] {
        job->set(&HeldJob::started);
        job->wait(&HeldJob::released);
      };
      co_await run_blocking(std::move(work));  // a named local: GCC 12 destroys co_await temporaries twice
      co_return plain_text_response(200, "released");
    });
  };
}

TEST(ServerStop, StopAndRestartWhileABlockingJobRuns) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "stop");
    test::TempDir dir;
    auto job = std::make_shared<HeldJob>();
    auto state = new_local_server_state(nullptr, *open_app_store(dir.path()), nullptr, nullptr, held_job_route(job));
    state->restore_listen("127.0.0.1", free_port());
    ASSERT_TRUE(state->start().ok());
    const auto port = state->status().port;
    std::thread client([port] {
      try {
        (void)http_request(port, "GET", "/__test/held");
      } catch (const std::runtime_error&) {
        // The stop closes the connection before any answer.
      }
    });
    ASSERT_TRUE(job->wait(&HeldJob::started));

    if (restart) {
      ASSERT_TRUE(state->restart().ok());
      EXPECT_EQ(http_request(port, "GET", "/health").status, 200);
    } else {
      state->stop();
      EXPECT_FALSE(state->status().running);
    }
    client.join();
    // The job returns after its server has gone; its request resumes and ends.
    job->set(&HeldJob::released);
    EXPECT_TRUE(job->wait(&HeldJob::handler_ended));
    state->stop();
  }
}

// A chat still running when the grace period ends is answered 503 (the
// server is stopping), not cut off without a byte.
TEST(ServerStop, StopDuringANonBatchedChatOnTheWorker) {
  test::ChatServer server(test::EnvOverrides{{"VESMAR_LEGACY_NONSTREAM_MICROBATCH", "0"}});
  std::optional<test::HttpReply> reply;
  std::string failure;
  std::thread client([&] {
    try {
      reply = test::post_chat(server.port(), server.key(), test::chat_body("late 12", false));
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  });
  // The request is admitted once it reaches the worker exchange.
  auto admission = test::wait_for_probe(server.port(), "/__test/admission",
                                        [](const nlohmann::json& c) { return c["in_flight"] == 1; });
  ASSERT_EQ(admission["in_flight"], 1);
  const int exit_code = server.harness().stop();
  client.join();
  const auto log = server.harness().log();
  EXPECT_EQ(exit_code, 0) << log;
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  ASSERT_TRUE(reply) << failure;
  EXPECT_EQ(reply->status, 503) << reply->body;
  const auto error = nlohmann::json::parse(reply->body)["error"];
  EXPECT_EQ(error["type"], "service_unavailable");
  EXPECT_EQ(error["code"], "server_shutting_down");
  EXPECT_EQ(reply->header("retry-after"), "1");
  EXPECT_EQ(reply->header("connection"), "close");
}

// Streams that sent their role chunk and wait in the shared batch while the
// worker loads the model, when the server stops: the load ends only once the
// stopped process signals its worker at exit, after that server's connections
// have gone. The batch's session then starts on the blocking pool and resumes
// into its connection's context, which must still be there (ASan watches),
// and the process still ends cleanly. On the plain server and on the remote
// HTTPS server.
TEST(ServerStop, StreamsWaitingForTheWorkersLoadWhenTheServerStops) {
  struct Road {
    const char* name;
    bool https;
    const char* stopped_line;  // logged once that server's connections have gone
  };
  constexpr Road kRoads[] = {{"plain", false, "OpenAI-compatible API server stopped"},
                             {"https", true, "公网 HTTPS API 已停止"}};
  for (const auto& road : kRoads) {
    SCOPED_TRACE(road.name);
    test::WorkerHold hold;
    test::TempDir files;
    const auto load_hold = files.path() / "load-hold";
    test::EnvOverrides env = {{"FAKE_HOLD_DIR", hold.dir()},
                              {"FAKE_LOAD_HOLD_FILE", load_hold.string()},
                              {"FAKE_HOLD_SIGTERM", "load"}};
    test::TestCa ca;
    if (road.https) {
      ca.issue(files.path() / "remote_ssl/fullchain.pem", files.path() / "remote_ssl/privkey.pem", 80);
      env.emplace_back("NORVIX_HARNESS_REMOTE_DATA_DIR", files.path().string());
    }
    test::ChatServer server(env);
    const auto https_port = server.harness().https_port();
    ASSERT_EQ(https_port != 0, road.https);
    // The next load holds: the worker the server started with goes away, so
    // the first stream's session loads the model in a new one.
    test::write_file(load_hold, "load");
    const int first = test::probe(server.port(), "/__test/resident")["pid"].get<int>();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(test::WorkerHold::wait_gone(first));

    // Each client reads until the server closes the connection.
    struct StreamStart {
      int status = 0;
      bool role_chunk = false;  // the stream began with it
      std::string failure;
    };
    std::vector<StreamStart> starts(2);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::string request =
          test::build_request("POST", "/v1/chat/completions", test::json_headers(server.key()),
                              test::chat_body("waiting " + std::to_string(i), true));
      clients.emplace_back([&, i, request] {
        constexpr std::string_view kRole = R"("role":"assistant")";
        auto& start = starts[i];
        if (road.https) {
          const auto reply = test::tls_exchange(https_port, ca.root_file(), request);
          start.failure = reply.error;
          if (reply.response.starts_with("HTTP/1.1 ")) start.status = std::stoi(reply.response.substr(9, 3));
          start.role_chunk = reply.response.find(kRole) != std::string::npos;
          return;
        }
        try {
          test::HttpConnection conn(server.port());
          conn.send(request);
          start.status = conn.read_head().status;
          const auto events = test::read_events(conn);
          start.role_chunk = !events.data.empty() && events.data[0].find(kRole) != std::string::npos;
        } catch (const std::runtime_error& e) {
          start.failure = e.what();
        }
      });
    }
    // The first stream started the session, whose worker now loads the model.
    EXPECT_GT(hold.wait_held("load"), 0);
    const auto batched = test::wait_for_probe(server.port(), "/__test/batched",
                                              [](const nlohmann::json& j) { return j["batched_streams"] == 2; });
    EXPECT_EQ(batched["batched_streams"], 2);

    const int exit_code = server.harness().stop();
    for (auto& c : clients) c.join();
    const auto log = server.harness().log();
    EXPECT_EQ(exit_code, 0) << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    for (const auto& start : starts) {
      EXPECT_EQ(start.status, 200) << start.failure;
      EXPECT_TRUE(start.role_chunk) << start.failure;
    }
    // The load ended through the process's own stop, after its connections
    // had gone, and the session started on the worker that answered it.
    EXPECT_NE(log.find(road.stopped_line), std::string::npos) << log;
    EXPECT_TRUE(hold.ended_by_sigterm("load"));
    EXPECT_EQ(log.find("resident stream batch broke"), std::string::npos) << log;
  }
}

// Every worker the server started is reaped before it exits, the idle
// resident worker included: none is left for another process to reap. This
// test process adopts the server's orphans (a child subreaper), so a worker
// left behind would become its child.
TEST(ServerStop, NoWorkerIsLeftUnreapedAfterTheServerExits) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  test::ChatServer server;
  const auto chat = test::post_chat(server.port(), server.key(), test::chat_body("hello", false));
  ASSERT_EQ(chat.status, 200) << chat.body;
  const int worker = test::probe(server.port(), "/__test/resident")["pid"].get<int>();
  ASSERT_GT(worker, 0);
  EXPECT_EQ(server.harness().stop(), 0);
  errno = 0;
  const pid_t adopted = ::waitpid(worker, nullptr, WNOHANG);
  EXPECT_EQ(adopted, -1) << "the worker was left to this process";
  EXPECT_EQ(errno, ECHILD);
  if (adopted == 0) {
    ::kill(-worker, SIGKILL);
    ::waitpid(worker, nullptr, 0);
  }
}

}  // namespace
}  // namespace norvix
