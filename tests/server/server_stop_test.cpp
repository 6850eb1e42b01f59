// Stopping the server while a request's work is still running on the blocking
// pool: the stop ends within its bound, and the work that returns afterwards
// resumes into memory that is still there (ASan watches every case).
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/blocking_pool.h"
#include "server/error_response.h"
#include "server/local_server_runner.h"
#include "server/program_stop.h"
#include "storage/app_store.h"
#include "support/chat_harness.h"
#include "support/http_client.h"
#include "support/mlx_fixture.h"
#include "support/slowed_steps.h"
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

// A server task that goes on after its stop request: it waits for the stop,
// then for a job on the blocking pool, and resumes on its own io_context.
boost::asio::awaitable<Status<std::string>> task_outlasting_its_stop(std::shared_ptr<std::atomic<bool>> stop_seen,
                                                                      std::shared_ptr<std::atomic<bool>> resumed,
                                                                      std::chrono::milliseconds job) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!stop_seen->load()) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_await run_blocking([job] { std::this_thread::sleep_for(job); });
  resumed->store(true);
  co_return Status<std::string>{};
}

// A stop whose wait for the server's task runs out ends at its own bound and
// does not destroy what the task still runs on: the task is left running
// (here a job on the blocking pool, longer than the stop's own wait, resumes
// into the task's io_context after the stop has returned; ASan watches).
TEST(ServerStop, AServerIsNotDestroyedWhileItsTaskRuns) {
  auto stop_seen = std::make_shared<std::atomic<bool>>(false);
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  constexpr auto kStopWait = std::chrono::milliseconds(50);
  ServerStarter starter = [&](const std::string&, std::uint16_t) {
    return start_server_task(
        [&](boost::asio::io_context&,
            ShutdownSignal signal) -> Result<boost::asio::awaitable<Status<std::string>>, std::string> {
          signal.on_stop([stop_seen] { stop_seen->store(true); });
          return task_outlasting_its_stop(stop_seen, resumed, kStopWait * 10);
        },
        "norvix_test", "test task ended: ");
  };
  LocalServerState state(nullptr, nullptr, starter, kStopWait);
  ASSERT_TRUE(state.start().ok());
  state.stop();
  EXPECT_TRUE(stop_seen->load());
  EXPECT_FALSE(state.status().running);
  for (int i = 0; i < 1000 && !resumed->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(resumed->load()) << "the task did not resume after the stop";
}

// A server task that does not end at its stop (stuck in its drain) until
// the test lets it go.
boost::asio::awaitable<Status<std::string>> task_stuck_until(std::shared_ptr<std::atomic<bool>> let_go) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!let_go->load()) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return Status<std::string>{};
}

// Turning the local server off while its task is stuck ends within the stop's
// own bound, not that bound and another wait for the task on top; during the
// program's stop, the wait for the task ends at the stop's work deadline, so
// the usage writes after it keep their share of the budget. The task is left
// running, never destroyed under it (ASan watches).
TEST(ServerStop, TurningTheServerOffWithAStuckTaskEndsWithinItsBound) {
  struct Case {
    const char* name;
    bool program_stops;
    std::chrono::milliseconds own;  // the server's stop bound
  };
  const Case kCases[] = {{"server off", false, std::chrono::milliseconds(1000)},
                         {"program stop", true, kServerTaskEndBound}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto let_go = std::make_shared<std::atomic<bool>>(false);
    ServerStarter starter = [let_go](const std::string&, std::uint16_t) {
      return start_server_task(
          [let_go](boost::asio::io_context&, ShutdownSignal)
              -> Result<boost::asio::awaitable<Status<std::string>>, std::string> { return task_stuck_until(let_go); },
          "norvix_test", "test task ended: ");
    };
    LocalServerState state(nullptr, nullptr, starter, c.own);
    ASSERT_TRUE(state.start().ok());
    if (c.program_stops) {
      ASSERT_TRUE(begin_program_stop());
    }
    const auto began = std::chrono::steady_clock::now();
    const auto status = stop_openai_local_server(state);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(status["running"], false);
    if (c.program_stops) {
      EXPECT_LE(StopClock::now(), program_stop_work_deadline() + std::chrono::milliseconds(500));
      EXPECT_GE(left_until(program_stop_deadline()), kProgramStopWritesReserve - std::chrono::milliseconds(500));
      EXPECT_TRUE(resume_program());
    } else {
      EXPECT_LT(took, c.own + kServerTaskEndBound / 2);
    }
    let_go->store(true);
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

// What a client saw of its answer when the server stopped under it.
struct Seen {
  int status = 0;
  std::string last;        // a whole answer's body; a stream's last data event
  bool clean_end = false;  // a stream's body ended with its last chunk (over TLS, then close_notify)
  std::string failure;
};

Seen seen_over_tls(const test::TlsExchange& x) {
  Seen seen;
  seen.failure = x.error;
  const auto& r = x.response;
  if (r.starts_with("HTTP/1.1 ")) seen.status = std::stoi(r.substr(9, 3));
  const auto body = r.find("\r\n\r\n");
  if (body == std::string::npos) return seen;
  if (r.find("text/event-stream") < body) {
    if (const auto data = r.rfind("data: "); data != std::string::npos) {
      seen.last = r.substr(data + 6, r.find("\n\n", data) - data - 6);
    }
    seen.clean_end = r.ends_with("\r\n0\r\n\r\n") && x.close_notify;
  } else {
    seen.last = r.substr(body + 4);
  }
  return seen;
}

Seen seen_over_tcp(std::uint16_t port, const std::string& request, bool stream) {
  Seen seen;
  try {
    test::HttpConnection conn(port);
    conn.set_read_timeout(std::chrono::seconds(90));
    conn.send(request);
    if (!stream) {
      const auto reply = conn.read_reply();
      seen.status = reply.status;
      seen.last = reply.body;
      return seen;
    }
    seen.status = conn.read_head().status;
    const auto events = test::read_events(conn);
    if (!events.data.empty()) seen.last = events.data.back();
    seen.clean_end = events.clean_end;
    seen.failure = events.cut_reason;
  } catch (const std::runtime_error& e) {
    seen.failure = e.what();
  }
  return seen;
}

// The processes named at the start of a log's lines (a fake worker's start
// log, or the fake embedding worker's log of every line it read).
std::set<int> pids_in(const std::filesystem::path& log) {
  std::set<int> pids;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) pids.insert(std::stoi(line));
  }
  return pids;
}

// Whether a new request made to the plain port gets any answer: false when
// the connection is refused or closed without one.
bool plain_port_answers(std::uint16_t port) {
  try {
    return http_request(port, "GET", "/health").status != 0;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Whether the plain port stops answering within 5 s.
bool plain_port_closes(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (!plain_port_answers(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The servers a SIGTERM case runs its requests on: the plain HTTP server, the
// remote HTTPS server, or both at once (each road's clients on each).
enum class Ports { Plain, Https, Both };

class SigtermOnPorts : public ::testing::TestWithParam<Ports> {};

// The settings of one road of the tables below: the fake workers' hold and
// start log, the fake embedding workers for the embeddings road, the road's own
// settings, and over HTTPS a certificate for the remote server.
test::EnvOverrides road_env(test::EnvOverrides env, bool embeddings, const test::EnvOverrides& road,
                            const std::filesystem::path& files, test::TestCa* ca, int serial) {
  if (embeddings) {
    test::add_embedding_models(files / "library", {"BAAI/bge-small-en-v1.5"});
    test::write_file(files / "mode", "hold_encode");
    env.insert(env.end(),
               {{"NORVIX_HARNESS_MODELS_LIBRARY", (files / "library").string()},
                {"VESMAR_MLX_EMBED_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_embed_worker.py").string()},
                {"VESMAR_MLX_EMBED_SCRIPT", (test::fake_workers_dir() / "fake_embed_oneshot.py").string()},
                {"NORVIX_FAKE_EMBED_MODE", (files / "mode").string()},
                {"NORVIX_FAKE_EMBED_LOG", (files / "embed-log").string()},
                {"VESMAR_EMBED_RESIDENT", std::nullopt}});
  }
  env.insert(env.end(), road.begin(), road.end());
  if (ca != nullptr) {
    ca->issue(files / "remote_ssl/fullchain.pem", files / "remote_ssl/privkey.pem", serial);
    env.emplace_back("NORVIX_HARNESS_REMOTE_DATA_DIR", files.string());
  }
  return env;
}

// SIGTERM while worker exchanges run, on every road they can take and on
// either server or both: the program's one stop. Every listener stops taking
// requests at once (a new request on either port gets no answer), no worker
// exchange starts afterwards (no per-request fallback, no new resident
// worker for a request that waited for the slot on the other server), each
// request that was cut is answered (a whole answer 503, a stream its
// `server_shutting_down` event and its proper end), and the program exits 0
// within its stop budget with no sanitizer report, no server task left
// running past its bound and no child left behind. This test process adopts
// the server's orphans (a child subreaper), so a worker left running would
// become its child. The fake workers hold each exchange until they are ended;
// the last row is the real worker generating on the endless model.
TEST_P(SigtermOnPorts, SigtermEndsTheExchangeOnEveryRoad) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // A probe written to a connection the stopping server closes is an error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const Ports ports = GetParam();
  const bool on_plain = ports != Ports::Https;
  const bool on_https = ports != Ports::Plain;
  enum class Ask { Chat, Stream, Embeddings };
  struct Road {
    const char* name;
    Ask ask;
    int clients;          // on each port the case uses
    const char* content;  // chooses what the fake worker does; its hold tag follows "hold"
    const char* tag;      // the fake's hold the first exchange reaches (empty: the real worker)
    test::EnvOverrides env;
    bool per_request = false;  // each request starts a worker of its own
  };
  const Road kRoads[] = {
      {"micro-batch", Ask::Chat, 1, "hold mb", "mb", {}},
      {"resident, not batched", Ask::Chat, 1, "hold one", "one", {{"VESMAR_LEGACY_NONSTREAM_MICROBATCH", "0"}}},
      {"lone stream", Ask::Stream, 1, "hold lone", "lone", {}},
      {"joined streams", Ask::Stream, 2, "hold joined", "joined", {}},
      {"per-request child", Ask::Chat, 1, "hold:child", "child", {{"VESMAR_MLX_RESIDENT", "0"}}, true},
      {"per-request stream", Ask::Stream, 1, "hold:pstream", "pstream", {{"VESMAR_MLX_RESIDENT", "0"}}, true},
      {"embeddings", Ask::Embeddings, 1, "", "", {}},
      {"real worker, micro-batch", Ask::Chat, 1, "count without end", "", {}},
  };
  for (const auto& road : kRoads) {
    SCOPED_TRACE(road.name);
    const bool real = road.ask != Ask::Embeddings && std::string_view(road.tag).empty();
    const int total = road.clients * (ports == Ports::Both ? 2 : 1);
    test::WorkerHold hold;
    test::TempDir files;
    const auto starts = files.path() / "starts";
    const auto embed_log = files.path() / "embed-log";
    test::TestCa ca;
    auto env = road_env({{"FAKE_HOLD_DIR", hold.dir()}, {"FAKE_START_LOG", starts.string()}},
                        road.ask == Ask::Embeddings, road.env, files.path(), on_https ? &ca : nullptr, 81);
    // The real worker's answer outlasts the stop's grace by minutes on any machine.
    const test::SlowedSteps slowed({.model_pass = 0.01});
    if (real) {
      const auto slowing = slowed.env();
      env.insert(env.end(), slowing.begin(), slowing.end());
    }
    const auto model = real ? std::optional(test::endless_model_dir()) : std::nullopt;
    test::ChatServer server(env, model);
    const auto plain_port = server.port();
    const auto https_port = server.harness().https_port();
    ASSERT_EQ(https_port != 0, on_https);

    std::string target = "/v1/chat/completions";
    nlohmann::json body = nlohmann::json::parse(test::chat_body(road.content, road.ask == Ask::Stream));
    if (real) body["max_tokens"] = 8192;
    if (road.ask == Ask::Embeddings) {
      target = "/v1/embeddings";
      body = {{"model", "bge-small"}, {"input", {"a b"}}};
    }
    const auto request = test::build_request("POST", target, test::json_headers(server.key()), body.dump());
    // The resident worker the server runs (looked up before the exchange holds its slot).
    const int resident = test::probe(plain_port, "/__test/resident")["pid"].get<int>();
    std::vector<Seen> seen(static_cast<std::size_t>(total));
    std::vector<std::thread> clients;
    for (int i = 0; i < total; ++i) {
      const bool tls = on_https && (!on_plain || i >= road.clients);
      clients.emplace_back([&, i, tls] {
        auto& one = seen[static_cast<std::size_t>(i)];
        one = tls ? seen_over_tls(test::tls_exchange(https_port, ca.root_file(), request))
                  : seen_over_tcp(plain_port, request, road.ask == Ask::Stream);
      });
    }
    // The exchanges run: the fake holds the first (the others wait for the
    // slot or hold too), or the real worker has the request.
    if (road.ask == Ask::Embeddings) {
      for (int i = 0; i < 1500 && test::read_file(embed_log).find(" encode ") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_NE(test::read_file(embed_log).find(" encode "), std::string::npos);
    } else if (!real) {
      EXPECT_GT(hold.wait_held(road.tag), 0);
    }
    if (road.per_request) {
      for (int i = 0; i < 1500 && pids_in(starts).size() < static_cast<std::size_t>(total); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(pids_in(starts).size(), static_cast<std::size_t>(total));
    }
    if (road.ask != Ask::Embeddings) {
      const auto admission = test::wait_for_probe(
          plain_port, "/__test/admission", [&](const nlohmann::json& c) { return c["in_flight"] == total; });
      EXPECT_EQ(admission["in_flight"], total);
    }
    if (road.ask == Ask::Stream && !road.per_request && total > 1) {
      const auto batched = test::wait_for_probe(plain_port, "/__test/batched",
                                                [&](const nlohmann::json& j) { return j["batched_streams"] == total; });
      EXPECT_EQ(batched["batched_streams"], total);
    }
    const auto& worker_log = road.ask == Ask::Embeddings ? embed_log : starts;
    const auto started = pids_in(worker_log);

    const auto signalled = std::chrono::steady_clock::now();
    server.harness().signal_stop();
    // The plain port stops answering once the stop has begun; by then no
    // listener takes a request: the HTTPS server neither.
    EXPECT_TRUE(plain_port_closes(plain_port));
    if (on_https) {
      const auto late = test::tls_exchange(https_port, ca.root_file(),
                                           "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
      EXPECT_FALSE(late.response.starts_with("HTTP/")) << "the HTTPS server answered after the stop began: "
                                                         << late.response.substr(0, 200);
    }
    const int exit_code = server.harness().stop();
    const auto took = std::chrono::steady_clock::now() - signalled;
    for (auto& c : clients) c.join();
    const auto log = server.harness().log();
    EXPECT_EQ(exit_code, 0) << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("did not stop in time"), std::string::npos) << log;
    EXPECT_EQ(log.find("still running past its stop bound"), std::string::npos) << log;
    EXPECT_LT(took, kProgramStopBudget) << log;
    for (const auto& one : seen) {
      EXPECT_EQ(one.status, road.ask == Ask::Stream ? 200 : 503) << one.failure << one.last;
      auto answer = nlohmann::json::parse(one.last, nullptr, false);
      EXPECT_EQ(answer.is_object() ? answer["error"]["code"] : nlohmann::json(), "server_shutting_down")
          << one.failure << one.last;
      if (road.ask == Ask::Stream) {
        EXPECT_TRUE(one.clean_end) << one.failure;
      }
    }
    // Nothing started after the signal, and every worker was reaped by the
    // server itself: none is left running or unreaped for this process.
    auto workers = pids_in(worker_log);
    EXPECT_EQ(workers, started) << log;
    if (resident > 0) workers.insert(resident);
    for (const int pid : workers) {
      errno = 0;
      const pid_t adopted = ::waitpid(pid, nullptr, WNOHANG);
      EXPECT_TRUE(adopted == -1 && errno == ECHILD) << "worker " << pid << " was left behind";
      if (adopted == 0) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
}

// SIGTERM with two requests in flight on each road, one running (the fake
// holds it) and one admitted behind it (one parallel slot), on either server
// or one on each: both complete with their whole answers, the queued one
// starting its exchange after the signal (on the per-request roads its own
// child), within the stop's grace. No listener takes a request after the
// signal, and no worker starts besides the queued request's own child.
TEST_P(SigtermOnPorts, RequestsInFlightAtTheSignalComplete) {
  std::signal(SIGPIPE, SIG_IGN);
  const Ports ports = GetParam();
  enum class Ask { Chat, Stream, Embeddings };
  struct Road {
    const char* name;
    Ask ask;
    const char* content;  // the running request's; its hold tag follows "hold"
    const char* tag;      // empty: the embedding worker's hold
    test::EnvOverrides env;
    bool per_request = false;  // each request starts a worker of its own
  };
  const Road kRoads[] = {
      {"micro-batch", Ask::Chat, "hold mb", "mb", {}},
      {"resident, not batched", Ask::Chat, "hold one", "one", {{"VESMAR_LEGACY_NONSTREAM_MICROBATCH", "0"}}},
      {"resident stream", Ask::Stream, "hold lone", "lone", {}},
      {"per-request child", Ask::Chat, "hold:child", "child", {{"VESMAR_MLX_RESIDENT", "0"}}, true},
      {"per-request stream", Ask::Stream, "hold:pstream", "pstream", {{"VESMAR_MLX_RESIDENT", "0"}}, true},
      {"embeddings", Ask::Embeddings, "", "", {}},
  };
  for (const auto& road : kRoads) {
    SCOPED_TRACE(road.name);
    test::WorkerHold hold;
    test::TempDir files;
    const auto starts = files.path() / "starts";
    const auto embed_log = files.path() / "embed-log";
    test::TestCa ca;
    const auto env = road_env({{"FAKE_HOLD_DIR", hold.dir()},
                               {"FAKE_START_LOG", starts.string()},
                               {"OLLAMA_NUM_PARALLEL", std::nullopt},
                               {"VESMAR_NUM_PARALLEL", "1"}},
                              road.ask == Ask::Embeddings, road.env, files.path(),
                              ports != Ports::Plain ? &ca : nullptr, 82);
    test::ChatServer server(env);
    const auto plain_port = server.port();
    const auto https_port = server.harness().https_port();
    const auto request_for = [&](const std::string& content) {
      std::string target = "/v1/chat/completions";
      std::string body = test::chat_body(content, road.ask == Ask::Stream);
      if (road.ask == Ask::Embeddings) {
        target = "/v1/embeddings";
        body = nlohmann::json{{"model", "bge-small"}, {"input", {content.empty() ? "a b" : content}}}.dump();
      }
      return test::build_request("POST", target, test::json_headers(server.key()), body);
    };
    // The running request on the plain server unless only HTTPS serves; the
    // queued one on HTTPS unless only the plain server serves.
    const bool tls[] = {ports == Ports::Https, ports != Ports::Plain};
    const std::string requests[] = {request_for(road.content), request_for("queued behind")};
    std::vector<Seen> seen(2);
    std::vector<std::thread> clients;
    const auto send = [&](std::size_t i) {
      clients.emplace_back([&, i] {
        seen[i] = tls[i] ? seen_over_tls(test::tls_exchange(https_port, ca.root_file(), requests[i]))
                         : seen_over_tcp(plain_port, requests[i], road.ask == Ask::Stream);
      });
    };
    send(0);
    if (road.ask == Ask::Embeddings) {
      for (int i = 0; i < 1500 && test::read_file(embed_log).find(" encode ") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_NE(test::read_file(embed_log).find(" encode "), std::string::npos);
    } else {
      EXPECT_GT(hold.wait_held(road.tag), 0);
    }
    send(1);
    const auto queued = test::wait_for_probe(plain_port, "/__test/admission", [](const nlohmann::json& c) {
      return c["in_flight"] == 1 && c["queue_depth"] == 1;
    });
    ASSERT_EQ(queued["queue_depth"], 1) << queued;
    const auto& worker_log = road.ask == Ask::Embeddings ? embed_log : starts;
    const auto started = pids_in(worker_log);

    server.harness().signal_stop();
    EXPECT_TRUE(plain_port_closes(plain_port));
    if (https_port != 0) {
      const auto late = test::tls_exchange(https_port, ca.root_file(),
                                           "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
      EXPECT_FALSE(late.response.starts_with("HTTP/")) << late.response.substr(0, 200);
    }
    // The running request ends now, after the signal, well within the grace.
    if (road.ask == Ask::Embeddings) {
      test::write_file(files.path() / "release", "");
    } else {
      hold.release(road.tag);
    }
    const int exit_code = server.harness().stop();
    for (auto& c : clients) c.join();
    const auto log = server.harness().log();
    EXPECT_EQ(exit_code, 0) << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    for (const auto& one : seen) {
      EXPECT_EQ(one.status, 200) << one.failure << one.last;
      if (road.ask == Ask::Stream) {
        EXPECT_EQ(one.last, "[DONE]") << one.failure;
        continue;
      }
      const auto answer = nlohmann::json::parse(one.last, nullptr, false);
      EXPECT_TRUE(answer.contains(road.ask == Ask::Embeddings ? "data" : "choices")) << one.failure << one.last;
    }
    // Only the queued request's own child started after the signal.
    const auto workers = pids_in(worker_log);
    EXPECT_EQ(workers.size(), started.size() + (road.per_request ? 1 : 0)) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(ServerStop, SigtermOnPorts, ::testing::Values(Ports::Plain, Ports::Https, Ports::Both),
                         [](const ::testing::TestParamInfo<Ports>& info) {
                           switch (info.param) {
                             case Ports::Plain: return std::string("Plain");
                             case Ports::Https: return std::string("Https");
                             case Ports::Both: return std::string("Both");
                           }
                           return std::string();
                         });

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
