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

// Streams waiting in the shared batch for the worker's slot when the server
// stops: their session starts on the blocking pool after the connections
// have gone, and resumes into the connections' contexts, which must still be
// there (ASan watches). The worker runs already, so the start is quick.
TEST(ServerStop, StreamsWaitingInTheBatchWhenTheServerStops) {
  test::ChatServer server;
  ASSERT_EQ(test::post_chat(server.port(), server.key(), test::chat_body("warm", false)).status, 200);
  test::HttpConnection hold(server.port());
  hold.send(test::build_request("POST", "/__test/hold_resident", test::json_headers(std::nullopt), std::string("{}")));
  ASSERT_EQ(hold.read_head().status, 200);
  ASSERT_EQ(test::read_events(hold, 1).data, std::vector<std::string>{"held"});
  std::vector<test::HttpConnection> streams;
  streams.reserve(2);
  for (int i = 0; i < 2; ++i) {
    streams.emplace_back(server.port());
    streams.back().send(test::build_request("POST", "/v1/chat/completions", test::json_headers(server.key()),
                                            test::chat_body("waiting " + std::to_string(i), true)));
    ASSERT_EQ(streams.back().read_head().status, 200);
    // The role chunk goes out before the stream waits for the worker.
    ASSERT_EQ(test::read_events(streams.back(), 1).data.size(), 1u);
  }
  const auto batched = test::wait_for_probe(server.port(), "/__test/batched",
                                            [](const nlohmann::json& j) { return j["batched_streams"] == 2; });
  ASSERT_EQ(batched["batched_streams"], 2);
  const int exit_code = server.harness().stop();
  const auto log = server.harness().log();
  EXPECT_EQ(exit_code, 0) << log;
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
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
