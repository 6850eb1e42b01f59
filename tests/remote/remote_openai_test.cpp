// The remote HTTPS server, which serves the local server's handles (the tiny
// real MLX model, the tiny BERT embedding model, its keys) over TLS with a
// certificate of a throwaway root: the official openai Python client against
// it (trusting only that root, and with checks off receiving large answers),
// and how each answer ends its connection.
#include <gtest/gtest.h>
#include "test_locations.h"

#include <nlohmann/json.hpp>

#include "support/chat_harness.h"
#include "support/mlx_fixture.h"
#include "support/run_program.h"
#include "support/tls_fixture.h"

namespace norvix::test {
namespace {

namespace fs = std::filesystem;

class RemoteHttpsOpenAi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new TempDir;
    ca_ = new TestCa;
    const auto remote = files_->path() / "remote";
    ca_->issue(remote / "remote_ssl/fullchain.pem", remote / "remote_ssl/privkey.pem", 77);
    const auto library = files_->path() / "library";
    const auto made = run_program(test_python(), {test_python(), (fake_workers_dir() / "make_tiny_bert.py").string(),
                                                   (library / "BAAI__bge-small-en-v1.5").string()});
    if (made.exit_code != 0) throw std::runtime_error("make_tiny_bert.py: " + made.err);
    server_ = new ChatServer(
        {{"NORVIX_HARNESS_REMOTE_DATA_DIR", remote.string()},
         {"NORVIX_HARNESS_MODELS_LIBRARY", library.string()},
         {"VESMAR_MLX_EMBED_WORKER_SCRIPT", (worker_resources_dir() / "mlx_ipc_embed_worker.py").string()},
         {"VESMAR_MLX_EMBED_SCRIPT", (worker_resources_dir() / "mlx_ipc_embed.py").string()},
         {"VESMAR_EMBED_RESIDENT", std::nullopt},
         {"HF_HUB_OFFLINE", "1"},
         {"VESMAR_HF_ENDPOINT", "http://127.0.0.1:9"}},
        tiny_model_dir());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete ca_;
    delete files_;
    server_ = nullptr;
  }

  static std::uint16_t https_port() { return server_->harness().https_port(); }

  // Runs the pytest file `file` of tests/python against the HTTPS server with
  // `extra` settings; fails the test with its output unless all of it passes.
  static void run_python(const std::string& file, const std::vector<std::string>& pytest_args,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
    ScopedEnv env;
    env.set("NORVIX_E2E_BASE_URL", "https://localhost:" + std::to_string(https_port()) + "/v1")
        .set("NORVIX_E2E_API_KEY", server_->key())
        .set("NORVIX_E2E_MODEL", kServedModel)
        .set("SSL_CERT_FILE", std::nullopt)
        .set("SSL_CERT_DIR", std::nullopt);
    for (const auto& [name, value] : extra) env.set(name, value);
    for (const char* proxy : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
      env.set(proxy, std::nullopt);
    }
    std::vector<std::string> argv = {test_python(), "-m", "pytest", "-q", "-p", "no:cacheprovider",
                                     (fs::path(NORVIX_TEST_SOURCE_DIR) / "tests/python" / file).string()};
    argv.insert(argv.end(), pytest_args.begin(), pytest_args.end());
    const auto run = run_program(test_python(), argv);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err << "\nserver log:\n" << server_->harness().log();
    EXPECT_NE(run.out.find("passed"), std::string::npos) << run.out;
  }

  static TempDir* files_;
  static TestCa* ca_;
  static ChatServer* server_;
};

TempDir* RemoteHttpsOpenAi::files_ = nullptr;
TestCa* RemoteHttpsOpenAi::ca_ = nullptr;
ChatServer* RemoteHttpsOpenAi::server_ = nullptr;

TEST_F(RemoteHttpsOpenAi, PythonClientListsModelsAndChatsOverTlsAndNoKeyIs401) {
  ASSERT_NE(https_port(), 0);
  run_python("test_openai_client.py",
             {"-k",
              "models_are_listed or chat_non_streamed_and_streamed or stream_body_ends_with_done or no_key or bad_key"},
             {{"NORVIX_E2E_CA_FILE", ca_->root_file().string()}});
}

// With its checks off, as against a self-signed certificate, the client
// receives answers far larger than one TLS record whole.
TEST_F(RemoteHttpsOpenAi, PythonClientReceivesLargeAnswersOverTlsWithChecksOff) {
  ASSERT_NE(https_port(), 0);
  run_python("test_openai_large_answers.py", {}, {{"NORVIX_E2E_EMBED_MODEL", "bge-small"}});
}

// Every route's answer, asked for on a connection that is then to end, ends
// it with the server's close_notify after the answer, so that the client can
// tell the end from a cut; kept alive, the connection carries the next request.
TEST_F(RemoteHttpsOpenAi, AnswersThatEndTheirConnectionEndWithCloseNotify) {
  ASSERT_NE(https_port(), 0);
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string body;  // none when empty
    enum { text, json, events } answer = json;
  };
  nlohmann::json texts = nlohmann::json::array();
  for (int i = 0; i < 2048; ++i) texts.push_back("hello world " + std::to_string(i));
  const Case cases[] = {
      {"health", "GET", "/health", "", Case::text},
      {"models", "GET", "/v1/models", ""},
      {"document", "GET", "/openapi.json", ""},
      {"chat", "POST", "/v1/chat/completions", chat_body("say the words please", false)},
      {"stream", "POST", "/v1/chat/completions", chat_body("say the words please", true), Case::events},
      {"embeddings", "POST", "/v1/embeddings", nlohmann::json{{"model", "bge-small"}, {"input", texts}}.dump()},
  };
  for (const auto& c : cases) {
    for (const bool close : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (close ? ", Connection: close" : ", kept alive"));
      auto headers = json_headers(server_->key());
      if (close) headers.emplace_back("Connection", "close");
      auto conn = HttpConnection::over_tls(https_port(), ca_->root_file());
      conn.set_read_timeout(std::chrono::seconds(120));
      conn.send(build_request(c.method, c.target, headers,
                              c.body.empty() ? std::nullopt : std::optional<std::string_view>(c.body)));
      const auto reply = conn.read_reply();
      EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
      if (c.answer == Case::events) {
        EXPECT_TRUE(reply.body.ends_with("data: [DONE]\n\n")) << reply.body;
      } else if (c.answer == Case::json) {
        EXPECT_TRUE(nlohmann::json::accept(reply.body)) << reply.body.size() << " bytes";
      } else {
        EXPECT_EQ(reply.body, "OK");
      }
      if (close) {
        EXPECT_TRUE(conn.peer_closed());
        EXPECT_TRUE(conn.close_notify()) << "the connection ended without its close_notify";
      } else {
        conn.send(build_request("GET", "/health"));
        EXPECT_EQ(conn.read_reply().status, 200);
      }
    }
  }
}

}  // namespace
}  // namespace norvix::test
