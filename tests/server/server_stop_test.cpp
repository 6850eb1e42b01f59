// Stopping the server while a request's work is still running on the blocking
// pool: the stop ends within its bound, and the work that returns afterwards
// resumes into memory that is still there (ASan watches every case).
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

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

#include "server/http/blocking_pool.h"
#include "server/error_response.h"
#include "server/local_server_runner.h"
#include "storage/app_store.h"
#include "support/chat_harness.h"
#include "support/http_client.h"
#include "support/mlx_fixture.h"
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

// SIGTERM while a worker exchange runs, on every road it can take: the stop
// answers each request that was cut (a whole answer 503, a stream its
// `server_shutting_down` event and its proper end), cancels the exchange and
// ends its worker, starts nothing afterwards (no per-request fallback, no new
// resident worker), and the program exits 0 within the README's bound with
// no sanitizer report and no child left behind. This test process adopts the
// server's orphans (a child subreaper), so a worker left running would become
// its child. The fake workers hold each exchange until they are ended; the
// last row is the real worker generating on the endless model.
TEST(ServerStop, SigtermEndsTheExchangeOnEveryRoad) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The server's drain (5 s, then 2 s after the cancellation), the stop of
  // the exchanges (3 s, then the children's 2 s grace and 5 s kill wait, then 2 s).
  constexpr auto kStopBound = std::chrono::seconds(20);
  enum class Ask { Chat, Stream, Embeddings };
  struct Road {
    const char* name;
    Ask ask;
    int clients;
    const char* content;  // chooses what the fake worker does; its hold tag follows "hold"
    const char* tag;      // the fake's hold the exchange reaches (empty: the real worker)
    test::EnvOverrides env;
    bool https = false;
  };
  const Road kRoads[] = {
      {"micro-batch", Ask::Chat, 1, "hold mb", "mb", {}},
      {"micro-batch over HTTPS", Ask::Chat, 1, "hold mbs", "mbs", {}, true},
      {"resident, not batched", Ask::Chat, 1, "hold one", "one", {{"VESMAR_LEGACY_NONSTREAM_MICROBATCH", "0"}}},
      {"lone stream", Ask::Stream, 1, "hold lone", "lone", {}},
      {"lone stream over HTTPS", Ask::Stream, 1, "hold lones", "lones", {}, true},
      {"joined streams", Ask::Stream, 2, "hold joined", "joined", {}},
      {"per-request child", Ask::Chat, 1, "hold:child", "child", {{"VESMAR_MLX_RESIDENT", "0"}}},
      {"per-request stream", Ask::Stream, 1, "hold:pstream", "pstream", {{"VESMAR_MLX_RESIDENT", "0"}}},
      {"embeddings", Ask::Embeddings, 1, "", "", {}},
      {"real worker, micro-batch", Ask::Chat, 1, "count without end", "", {}},
  };
  for (const auto& road : kRoads) {
    SCOPED_TRACE(road.name);
    const bool real = road.ask != Ask::Embeddings && std::string_view(road.tag).empty();
    test::WorkerHold hold;
    test::TempDir files;
    const auto starts = files.path() / "starts";
    const auto embed_log = files.path() / "embed-log";
    test::EnvOverrides env = {{"FAKE_HOLD_DIR", hold.dir()}, {"FAKE_START_LOG", starts.string()}};
    if (road.ask == Ask::Embeddings) {
      test::add_embedding_models(files.path() / "library", {"BAAI/bge-small-en-v1.5"});
      test::write_file(files.path() / "mode", "hold_encode");
      env.insert(env.end(),
                 {{"NORVIX_HARNESS_MODELS_LIBRARY", (files.path() / "library").string()},
                  {"VESMAR_MLX_EMBED_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_embed_worker.py").string()},
                  {"VESMAR_MLX_EMBED_SCRIPT", (test::fake_workers_dir() / "fake_embed_oneshot.py").string()},
                  {"NORVIX_FAKE_EMBED_MODE", (files.path() / "mode").string()},
                  {"NORVIX_FAKE_EMBED_LOG", embed_log.string()},
                  {"VESMAR_EMBED_RESIDENT", std::nullopt}});
    }
    env.insert(env.end(), road.env.begin(), road.env.end());
    test::TestCa ca;
    if (road.https) {
      ca.issue(files.path() / "remote_ssl/fullchain.pem", files.path() / "remote_ssl/privkey.pem", 81);
      env.emplace_back("NORVIX_HARNESS_REMOTE_DATA_DIR", files.path().string());
    }
    const auto model = real ? std::optional(test::slow_model_dir()) : std::nullopt;
    test::ChatServer server(env, model);

    std::string target = "/v1/chat/completions";
    nlohmann::json body = nlohmann::json::parse(test::chat_body(road.content, road.ask == Ask::Stream));
    if (real) body["max_tokens"] = 8192;
    if (road.ask == Ask::Embeddings) {
      target = "/v1/embeddings";
      body = {{"model", "bge-small"}, {"input", {"a b"}}};
    }
    const auto request = test::build_request("POST", target, test::json_headers(server.key()), body.dump());
    // The resident worker the server runs (looked up before the exchange holds its slot).
    const int resident = test::probe(server.port(), "/__test/resident")["pid"].get<int>();
    std::vector<Seen> seen(static_cast<std::size_t>(road.clients));
    std::vector<std::thread> clients;
    for (auto& one : seen) {
      clients.emplace_back([&, port = server.port(), https_port = server.harness().https_port()] {
        one = road.https ? seen_over_tls(test::tls_exchange(https_port, ca.root_file(), request))
                         : seen_over_tcp(port, request, road.ask == Ask::Stream);
      });
    }
    // The exchange runs: the fake holds it, or the real worker has the request.
    if (road.ask == Ask::Embeddings) {
      for (int i = 0; i < 1500 && test::read_file(embed_log).find(" encode ") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_NE(test::read_file(embed_log).find(" encode "), std::string::npos);
    } else if (!real) {
      EXPECT_GT(hold.wait_held(road.tag), 0);
    }
    if (road.ask != Ask::Embeddings) {
      const auto admission = test::wait_for_probe(
          server.port(), "/__test/admission", [&](const nlohmann::json& c) { return c["in_flight"] == road.clients; });
      EXPECT_EQ(admission["in_flight"], road.clients);
    }
    if (road.clients > 1) {
      const auto batched = test::wait_for_probe(server.port(), "/__test/batched",
                                                [&](const nlohmann::json& j) { return j["batched_streams"] == road.clients; });
      EXPECT_EQ(batched["batched_streams"], road.clients);
    }
    const auto& worker_log = road.ask == Ask::Embeddings ? embed_log : starts;
    const auto started = pids_in(worker_log);

    const auto signalled = std::chrono::steady_clock::now();
    const int exit_code = server.harness().stop();
    const auto took = std::chrono::steady_clock::now() - signalled;
    for (auto& c : clients) c.join();
    const auto log = server.harness().log();
    EXPECT_EQ(exit_code, 0) << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_LT(took, kStopBound) << log;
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
