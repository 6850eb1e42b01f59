// The official OpenAI client libraries (Python from the test venv, Node from
// tests/node) against one server with the tiny generated MLX model, shared by
// every test here: each run of a client program is one test. One admission
// slot and one queue place, so the tests can fill both for the 503 checks.
#include <gtest/gtest.h>
#include "test_locations.h"

#include <memory>

#include "support/chat_harness.h"
#include "support/mlx_fixture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace norvix::test {
namespace {

// Runs a client program against `server`; fails the test with its output
// unless it exits 0. Answers its standard output.
std::string run_client_against(ChatServer& server, const std::filesystem::path& program,
                               const std::vector<std::string>& argv) {
  ScopedEnv env;
  point_clients_at(env, server);
  const auto run = run_program(program, argv);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err << "\nserver log:\n" << server.harness().log();
  return run.out;
}

class OpenAiClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ChatServer({{"OLLAMA_NUM_PARALLEL", "1"},
                              {"OLLAMA_MAX_QUEUE", "1"},
                              {"VESMAR_ADMISSION_QUEUE_WAIT_TIMEOUT_MS", "300000"},
                              {"HF_HUB_OFFLINE", "1"},
                              {"VESMAR_HF_ENDPOINT", "http://127.0.0.1:9"}},
                             tiny_model_dir());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void run_client(const std::filesystem::path& program, const std::vector<std::string>& argv) {
    run_client_against(*server_, program, argv);
  }

  // Holds the one slot and the one queue place while `f` runs.
  template <class F>
  void with_full_queue(F f) {
    std::vector<std::unique_ptr<HttpConnection>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(std::make_unique<HttpConnection>(server_->port()));
      held.back()->send(build_request("POST", "/__test/admit", json_headers(std::nullopt),
                                      R"({"prompt_tokens":1,"max_tokens":1})"));
    }
    auto c = wait_for_probe(server_->port(), "/__test/admission", [](const auto& c) { return c["admitted"] == 2; });
    ASSERT_EQ(c["admitted"], 2);
    f();
    held.clear();
    wait_for_probe(server_->port(), "/__test/admission", [](const auto& c) { return c["admitted"] == 0; });
  }

  static std::filesystem::path source(const std::string& rel) {
    return std::filesystem::path(NORVIX_TEST_SOURCE_DIR) / rel;
  }

  static ChatServer* server_;
};

ChatServer* OpenAiClients::server_ = nullptr;

TEST_F(OpenAiClients, PythonClient) {
  const auto tests = source("tests/python/test_openai_client.py").string();
  const std::vector<std::string> pytest = {test_python(), "-m", "pytest", "-q", "-p", "no:cacheprovider", tests};
  auto main_run = pytest;
  main_run.insert(main_run.end(), {"-k", "not queue_full"});
  run_client(test_python(), main_run);
  with_full_queue([&] {
    auto full_run = pytest;
    full_run.insert(full_run.end(), {"-k", "queue_full"});
    run_client(test_python(), full_run);
  });
}

TEST_F(OpenAiClients, NodeClient) {
  const auto script = source("tests/node/openai_client.mjs").string();
  const auto node = node_program();
  run_client(node, {"node", script});
  with_full_queue([&] { run_client(node, {"node", script, "queue-full"}); });
}

// A chat whose worker fails, against the scripted worker: the Python client
// raises the same reason for the stream as for the unstreamed request.
TEST(OpenAiClientsMeetAFailingWorker, PythonClient) {
  // The per-request worker, whose failures are not retried elsewhere; the
  // model's size in its name keeps the memory preflight small on a busy machine.
  TempDir models;
  std::filesystem::create_directories(models.path() / "model-0.5b");
  ChatServer server(EnvOverrides{{"VESMAR_MLX_RESIDENT", "0"},
                                 {"NORVIX_HARNESS_MODEL_PATH", (models.path() / "model-0.5b").string()}});
  const auto tests = (std::filesystem::path(NORVIX_TEST_SOURCE_DIR) / "tests/python/test_openai_failing_stream.py");
  const auto out = run_client_against(
      server, test_python(), {test_python(), "-m", "pytest", "-q", "-p", "no:cacheprovider", tests.string()});
  EXPECT_NE(out.find("1 passed"), std::string::npos) << out;
}

}  // namespace
}  // namespace norvix::test
