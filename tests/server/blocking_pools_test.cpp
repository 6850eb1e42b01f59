// The kinds of blocking work keep to their own pools: while large bodies or
// generations hold every thread their kind may have, the short work every
// answer needs (the key check, the store, the key routes) is still done;
// large bodies never take more threads than their own bound, and one whose
// client leaves while it waits for a thread leaves the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "analytics/usage_analytics.h"
#include "auth/auth_manager.h"
#include "inference/python_interpreter.h"
#include "inference/resident_worker.h"
#include "server/api_server.h"
#include "server/http/blocking_pool.h"
#include "server/local_server_runner.h"
#include "storage/app_store.h"
#include "storage/models_library.h"
#include "support/http_client.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"
#include "support/worker_hold.h"

namespace norvix {
namespace {

using test::http_request;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::uint16_t free_port() {
  boost::asio::io_context ioc;
  auto l = TcpListener::bind(ioc, "127.0.0.1", 0);
  return l ? l->port() : 0;
}

// Jobs that wait until the test lets them go; counts the requests that reached
// their handler, the jobs running now and the most that ever ran at once.
struct Holds {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  int running = 0;
  int most = 0;
  bool released = false;

  void enter() {
    std::lock_guard lock(mu);
    ++entered;
    cv.notify_all();
  }
  void hold() {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    --running;
  }
  bool wait_for(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), done);
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  void reset() {
    std::lock_guard lock(mu);
    entered = running = most = 0;
    released = false;
  }
};

ExtraRoutes hold_routes(std::shared_ptr<Holds> holds) {
  return [holds](Router& router, const ApiServerState&) {
    // Work over the request's (large) body.
    router.post_watched("/__test/body_hold", [holds](HttpRequest& req) -> Awaitable<HttpResponse> {
      holds->enter();
      auto work = [holds] { holds->hold(); };
      co_await run_for_body(req, std::move(work));
      co_return plain_text_response(200, "released");
    });
    // Work that holds its thread for as long as a generation.
    router.get("/__test/long_hold", [holds](HttpRequest&) -> Awaitable<HttpResponse> {
      holds->enter();
      auto work = [holds] { holds->hold(); };
      co_await run_long(std::move(work));
      co_return plain_text_response(200, "released");
    });
  };
}

class BlockingPools : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = *open_app_store(dir_.path());
    manager_ = std::make_shared<AuthManager>(store_);
    ASSERT_TRUE(manager_->load_key_state().ok());
    GenerateKeyParams p;
    p.name = "admin";
    p.permissions = {KeyPermission::FullAccess};
    p.rate_limit = 1000000;  // tests ask as often as they need
    auto key = manager_->generate_key(p);
    ASSERT_TRUE(key.ok());
    secret_ = key->secret;
    state_ = new_local_server_state(manager_, store_, nullptr, nullptr, hold_routes(holds_));
    state_->restore_listen("127.0.0.1", free_port());
    ASSERT_TRUE(state_->start().ok());
    port_ = state_->status().port;
    // The server reads its settings from the environment as it starts; a test
    // that sets variables for a server of its own does so only once this one
    // answers (setenv beside a getenv on another thread is undefined).
    int status = 0;
    for (int i = 0; i < 200 && status == 0; ++i) {
      status = http_request(port_, "GET", "/v1/models").status;
      if (status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(status, 0) << "the server never answered";
  }
  void TearDown() override {
    holds_->release();
    for (auto& client : clients_) client.join();
    state_->stop();
  }

  // Takes every place of the body pool with a held large request (answered
  // once the holds are released) and waits until all of them run; the number
  // of places.
  int hold_every_body_place(const std::string& large_body) {
    const int bound = static_cast<int>(body_workers());
    for (int i = 0; i < bound; ++i) {
      clients_.emplace_back([this, large_body] {
        try {
          (void)http_request(port_, "POST", "/__test/body_hold", {{"Content-Type", "application/json"}},
                             std::string_view(large_body));
        } catch (const std::exception&) {
          // Answered once released; a failure shows in the holds' counts.
        }
      });
    }
    EXPECT_TRUE(holds_->wait_for([&] { return holds_->running == bound; }));
    return bound;
  }

  // Takes every thread of the long pool with held work (answered once the
  // holds are released) and queues more of it behind them, on any machine:
  // waits until every hold has been handed to the pool; the number running.
  int hold_every_long_thread() {
    constexpr int kCrowd = 64;
    for (int i = 0; i < kCrowd; ++i) {
      clients_.emplace_back([this] {
        try {
          (void)http_request(port_, "GET", "/__test/long_hold");
        } catch (const std::exception&) {
          // Answered once released; a failure shows in the holds' counts.
        }
      });
    }
    EXPECT_TRUE(holds_->wait_for([&] { return holds_->entered == kCrowd && holds_->running > 0; }));
    std::lock_guard lock(holds_->mu);
    return holds_->running;
  }

  test::TempDir dir_;
  std::shared_ptr<AppStore> store_;
  std::shared_ptr<AuthManager> manager_;
  std::shared_ptr<Holds> holds_ = std::make_shared<Holds>();
  std::shared_ptr<LocalServerState> state_;
  std::string secret_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> clients_;
};

TEST_F(BlockingPools, ShortWorkIsDoneWhileLargeBodiesOrGenerationsHoldTheirThreads) {
  constexpr int kCrowd = 64;
  // Large by the server's measure and no larger. The holds queue for the body
  // pool behind every member's parse: with megabyte bodies those parses alone
  // took about half a minute on one core before the pool was full, near the
  // bounds of the wait below and of the members' own reads.
  const std::string large_body = R"({"model":"absent","messages":[{"role":"user","content":")" +
                                 std::string(kBlockingBodyBytes, 'a') + R"("}]})";
  const Headers json = {{"Content-Type", "application/json"}};
  struct Crowd {
    const char* name;
    std::function<void()> ask;  // one member of the crowd, answered once released
    // Holds running once the crowd has taken every thread its kind may have.
    std::function<bool(const Holds&)> saturated;
    int bound;  // the most that may run at once; 0: no bound to check here
  };
  const Crowd crowds[] = {
      {"large bodies",
       [&] { (void)http_request(port_, "POST", "/__test/body_hold", json, std::string_view(large_body)); },
       [](const Holds& h) { return h.running == static_cast<int>(body_workers()); }, static_cast<int>(body_workers())},
      {"held generations", [&] { (void)http_request(port_, "GET", "/__test/long_hold"); },
       [](const Holds& h) { return h.entered == kCrowd && h.running > 0; }, 0},
  };
  const Headers bearer = {{"Authorization", "Bearer " + secret_}};
  Headers chat_headers = bearer;
  chat_headers.emplace_back("Content-Type", "application/json");
  const std::string small_chat = R"({"model":"absent","messages":[{"role":"user","content":"hi"}]})";
  struct Short {
    const char* name;
    std::function<int()> ask;  // the status
    int status;
  };
  const Short shorts[] = {
      {"key list", [&] { return http_request(port_, "GET", "/api/v1/keys", bearer).status; }, 200},
      {"model list", [&] { return http_request(port_, "GET", "/v1/models", bearer).status; }, 200},
      {"small chat's key check",
       [&] {
         return http_request(port_, "POST", "/v1/chat/completions", chat_headers, std::string_view(small_chat)).status;
       },
       404},
  };

  for (const auto& crowd : crowds) {
    SCOPED_TRACE(crowd.name);
    holds_->reset();
    for (int i = 0; i < kCrowd; ++i) {
      clients_.emplace_back([&crowd] {
        try {
          crowd.ask();
        } catch (const std::exception&) {
          // A member that found no answer in time: the checks below tell why.
        }
      });
    }
    ASSERT_TRUE(holds_->wait_for([&] { return crowd.saturated(*holds_); }))
        << holds_->running << " running, " << holds_->entered << " entered";

    // While the crowd holds its threads (none is let go before all have answered).
    std::vector<std::future<int>> answers;
    for (const auto& s : shorts) answers.push_back(std::async(std::launch::async, s.ask));
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(shorts[i].name);
      EXPECT_EQ(answers[i].wait_for(std::chrono::seconds(20)), std::future_status::ready)
          << "not answered while the crowd held its threads";
    }
    holds_->release();
    for (std::size_t i = 0; i < answers.size(); ++i) {
      try {
        EXPECT_EQ(answers[i].get(), shorts[i].status) << shorts[i].name;
      } catch (const std::exception& e) {
        ADD_FAILURE() << shorts[i].name << ": " << e.what();
      }
    }
    for (auto& client : clients_) client.join();
    clients_.clear();
    if (crowd.bound > 0) {
      EXPECT_EQ(holds_->most, crowd.bound) << "at once, of " << kCrowd;
    }
  }
}

// The work over large inputs (reading them into the request, classifying,
// counting and checking the texts, building the answer) runs on the body pool:
// meanwhile the model list on a kept connection is answered in about the time
// it takes alone, whichever connection thread it shares with the inputs.
TEST_F(BlockingPools, TheModelListStaysAnsweredWhileLargeInputsAreWorkedOn) {
  using Clock = std::chrono::steady_clock;
  const Headers bearer = {{"Authorization", "Bearer " + secret_}};
  Headers json = bearer;
  json.emplace_back("Content-Type", "application/json");
  // About 1 MiB of short words. The model is in no library: each input is
  // worked through, then refused by the worker's side without a process.
  std::string words;
  while (words.size() < (1u << 20)) words += "word ";
  struct Input {
    const char* name;
    std::string body;
  };
  const Input inputs[] = {
      {"one text", nlohmann::json({{"model", "acme/not-downloaded"}, {"input", words}}).dump()},
      {"many texts", nlohmann::json({{"model", "acme/not-downloaded"},
                                     {"input", std::vector<std::string>(2048, words.substr(0, 512))}})
                         .dump()},
  };
  // Connections are spread over the server's connection threads (at most 4)
  // in turn: of the model list's and these, two share a thread.
  constexpr int kInputs = 4;
  auto embed = [&](const Input& input) {
    // Inputs wait for the body pool in turn: longer than the client's usual wait under load.
    test::HttpConnection conn(port_);
    conn.set_read_timeout(std::chrono::seconds(300));
    conn.send(test::build_request("POST", "/v1/embeddings", json, std::string_view(input.body)));
    const auto reply = conn.read_reply();
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find("embedding_backend_failed"), std::string::npos) << reply.body.substr(0, 300);
  };

  test::HttpConnection models(port_);
  const auto list_request = test::build_request("GET", "/v1/models", bearer);
  auto ask = [&] {
    const auto start = Clock::now();
    models.send(list_request);
    EXPECT_EQ(models.read_reply().status, 200);
    return Clock::now() - start;
  };
  Clock::duration idle{};
  for (int i = 0; i < 5; ++i) idle = std::max(idle, ask());

  for (const auto& input : inputs) {
    SCOPED_TRACE(input.name);
    // One input alone: on a connection thread, its work would hold the
    // thread about this long.
    const auto start = Clock::now();
    embed(input);
    const auto alone = Clock::now() - start;

    std::atomic<int> answered = 0;
    for (int i = 0; i < kInputs; ++i) {
      clients_.emplace_back([&] {
        try {
          embed(input);
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
        ++answered;
      });
    }
    Clock::duration longest{};
    while (answered.load() < kInputs) longest = std::max(longest, ask());
    for (auto& client : clients_) client.join();
    clients_.clear();
    EXPECT_LT(longest, idle + alone / 4) << "the model list waited for the inputs' work; idle "
                                         << std::chrono::duration_cast<std::chrono::milliseconds>(idle).count()
                                         << " ms, one input alone "
                                         << std::chrono::duration_cast<std::chrono::milliseconds>(alone).count()
                                         << " ms";
  }
}

// Large bodies past the bound wait in a queue of their own; a client that
// leaves gives back its place in it at once, and its work never runs.
TEST_F(BlockingPools, ALargeBodyWhoseClientLeavesLeavesTheQueue) {
  const std::string large_body = R"({"messages":")" + std::string(1u << 20, 'a') + R"("})";
  const auto request = test::build_request("POST", "/__test/body_hold", {{"Content-Type", "application/json"}},
                                           std::string_view(large_body));
  const int bound = hold_every_body_place(large_body);
  ASSERT_EQ(holds_->running, bound);

  constexpr std::size_t kLeaving = 8;
  std::vector<std::unique_ptr<test::HttpConnection>> leaving;
  for (std::size_t i = 0; i < kLeaving; ++i) {
    leaving.push_back(std::make_unique<test::HttpConnection>(port_));
    leaving.back()->send(request);
  }
  const auto waiting = [](std::size_t n) {
    for (int i = 0; i < 3000 && body_work_waiting() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return body_work_waiting();
  };
  ASSERT_EQ(waiting(kLeaving), kLeaving);
  for (auto& conn : leaving) conn->abort();
  EXPECT_EQ(waiting(0), 0u) << "waiters stayed after their clients left";

  holds_->release();
  for (auto& client : clients_) client.join();
  clients_.clear();
  EXPECT_EQ(holds_->entered, bound) << "work of a client that left ran";
}

// A large completion and a large embeddings request whose workers answer
// while every place of the body pool, or every thread of the long pool with
// more work queued behind, is taken are answered with what their workers gave,
// without waiting for a place or a thread there: the completion's turn is
// stored as served and its tokens charged to the key. The fake workers hold
// both requests until the pool is full.
TEST_F(BlockingPools, AnswersTheWorkersGaveAreSentWhileABlockingPoolIsFull) {
  test::WorkerHold worker_hold;
  const auto files = dir_.path() / "workers";
  test::write_file(files / "fake/config.json", "{}");
  test::add_embedding_models(files / "library", {"BAAI/bge-small-en-v1.5"});
  test::write_file(files / "embed/mode", "hold_encode");
  test::ScopedEnv env;
  env.set("VESMAR_PYTHON", test::test_python())
      .set("VESMAR_MLX_SCRIPT", (test::fake_workers_dir() / "fake_mlx_chat.py").string())
      .set("VESMAR_MLX_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_mlx_worker.py").string())
      .set("VESMAR_MLX_RESIDENT", std::nullopt)
      .set("VESMAR_MODEL_PATH", (files / "fake").string())
      .set("FAKE_HOLD_DIR", worker_hold.dir())
      .set("VESMAR_MLX_EMBED_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_embed_worker.py").string())
      .set("VESMAR_MLX_EMBED_SCRIPT", (test::fake_workers_dir() / "fake_embed_oneshot.py").string())
      .set("NORVIX_FAKE_EMBED_MODE", (files / "embed/mode").string())
      .set("NORVIX_FAKE_EMBED_LOG", (files / "embed/log").string())
      .set("VESMAR_EMBED_RESIDENT", std::nullopt)
      .set("VESMAR_ADMISSION_KV_PER_TOKEN_KIB", "16");  // the large prompt fits the machine's budget
  set_resident_worker_switch(true);
  resolve_python_interpreter();
  replace_models_library_root(files / "library");
  auto usage = std::make_shared<UsageAnalyticsState>(store_);
  auto server = new_local_server_state(manager_, store_, nullptr, usage, {});
  server->restore_listen("127.0.0.1", free_port());
  ASSERT_TRUE(server->start().ok());
  struct Stop {
    std::shared_ptr<LocalServerState> server;
    ~Stop() {
      server->stop();
      shutdown_resident_worker();
    }
  } stop{server};
  const auto port = server->status().port;

  Headers headers = {{"Authorization", "Bearer " + secret_}, {"Content-Type", "application/json"}};
  const std::vector<std::string> inputs(100, std::string(700, 'e'));
  // Both bodies are large by the server's measure.
  const std::string embeddings = nlohmann::json{{"model", "bge-small"}, {"input", inputs}}.dump();
  const std::string large_body = R"({"messages":")" + std::string(kBlockingBodyBytes, 'a') + R"("})";
  // The clients wait longer than the test does: an answer held back shows as
  // one that did not come in time.
  const auto ask = [&](const char* path, const std::string& body) {
    test::HttpConnection conn(port);
    conn.set_read_timeout(std::chrono::seconds(300));
    conn.send(test::build_request("POST", path, headers, std::string_view(body)));
    return conn.read_reply();
  };
  const auto encodes_begun = [&] {
    const auto log = test::read_file(files / "embed/log");
    std::size_t n = 0;
    for (auto at = log.find(" encode "); at != std::string::npos; at = log.find(" encode ", at + 1)) ++n;
    return n;
  };
  struct Full {
    const char* pool;  // also the tag the chat worker holds
    std::function<int()> fill;  // takes the pool whole; the holds running then
  };
  const Full rows[] = {
      {"body", [&] { return hold_every_body_place(large_body); }},
      {"long", [&] { return hold_every_long_thread(); }},
  };
  for (std::size_t row = 0; row < std::size(rows); ++row) {
    const Full& full = rows[row];
    SCOPED_TRACE(std::string(full.pool) + " pool full");
    holds_->reset();
    std::filesystem::remove(files / "embed/release");
    const auto charged_before = *manager_->get_key_clone(manager_->list_keys().at(0).key_id);
    std::string prompt = "hold " + std::string(full.pool);
    while (prompt.size() < kBlockingBodyBytes) prompt += " word";
    const std::string completion = nlohmann::json{{"model", "fake"}, {"prompt", prompt}, {"max_tokens", 8}}.dump();
    auto completed = std::async(std::launch::async, [&] { return ask("/v1/completions", completion); });
    auto embedded = std::async(std::launch::async, [&] { return ask("/v1/embeddings", embeddings); });
    // However the row ends, nothing stays held for the requests' sake.
    struct Release {
      std::function<void()> all;
      ~Release() { all(); }
    } release{[&] {
      worker_hold.release(full.pool);
      test::write_file(files / "embed/release", "");
      holds_->release();
      for (auto& client : clients_) client.join();
      clients_.clear();
    }};
    ASSERT_GT(worker_hold.wait_held(full.pool), 0);
    for (int i = 0; i < 3000 && encodes_begun() <= row; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(encodes_begun(), row) << "the encode never began";

    // The pool is taken whole, and stays taken until both answered.
    const int filled = full.fill();
    ASSERT_GT(filled, 0);
    worker_hold.release(full.pool);
    test::write_file(files / "embed/release", "");

    const auto answers_due = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    EXPECT_EQ(completed.wait_until(answers_due), std::future_status::ready) << "the completion waited for the pool";
    EXPECT_EQ(embedded.wait_until(answers_due), std::future_status::ready) << "the embeddings waited for the pool";
    EXPECT_GE(holds_->running, filled) << "the pool was let go before the answers came";
    holds_->release();
    const auto completion_reply = completed.get();
    const auto embeddings_reply = embedded.get();
    ASSERT_EQ(completion_reply.status, 200) << completion_reply.body.substr(0, 300);
    const auto answer = nlohmann::json::parse(completion_reply.body);
    EXPECT_EQ(answer["choices"][0]["text"], "echo:" + prompt);
    ASSERT_EQ(embeddings_reply.status, 200) << embeddings_reply.body.substr(0, 300);
    EXPECT_EQ(nlohmann::json::parse(embeddings_reply.body)["data"].size(), inputs.size());

    // The completion counts as served: its turn stored as a success, its
    // tokens charged to the key that asked.
    const auto turns = usage->get_usage_analytics().recent_turns;
    ASSERT_EQ(turns.size(), row + 1);
    EXPECT_TRUE(turns[0].success) << turns[0].error.value_or("");
    const auto key = manager_->get_key_clone(charged_before.key_id);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->usage_input_tokens - charged_before.usage_input_tokens,
              answer["usage"]["prompt_tokens"].get<std::uint64_t>());
    EXPECT_EQ(key->usage_output_tokens - charged_before.usage_output_tokens,
              answer["usage"]["completion_tokens"].get<std::uint64_t>());
  }
}

}  // namespace
}  // namespace norvix
