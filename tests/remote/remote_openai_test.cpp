// The official openai Python client against the remote HTTPS server, which
// serves the local server's handles (the tiny real MLX model, its keys) over
// TLS with a certificate of a throwaway root, the only root the client trusts.
#include <gtest/gtest.h>
#include "test_locations.h"

#include "support/chat_harness.h"
#include "support/mlx_fixture.h"
#include "support/run_program.h"
#include "support/tls_fixture.h"

namespace norvix::test {
namespace {

TEST(RemoteHttpsOpenAi, PythonClientListsModelsAndChatsOverTlsAndNoKeyIs401) {
  TestCa ca;
  TempDir remote;
  ca.issue(remote / "remote_ssl/fullchain.pem", remote / "remote_ssl/privkey.pem", 77);
  ChatServer server({{"NORVIX_HARNESS_REMOTE_DATA_DIR", remote.path().string()},
                     {"HF_HUB_OFFLINE", "1"},
                     {"VESMAR_HF_ENDPOINT", "http://127.0.0.1:9"}},
                    tiny_model_dir());
  ASSERT_NE(server.harness().https_port(), 0);

  ScopedEnv env;
  env.set("NORVIX_E2E_BASE_URL", "https://localhost:" + std::to_string(server.harness().https_port()) + "/v1")
      .set("NORVIX_E2E_API_KEY", server.key())
      .set("NORVIX_E2E_MODEL", kServedModel)
      .set("NORVIX_E2E_CA_FILE", ca.root_file().string())
      .set("SSL_CERT_FILE", std::nullopt)
      .set("SSL_CERT_DIR", std::nullopt);
  for (const char* proxy : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    env.set(proxy, std::nullopt);
  }
  const auto tests = (std::filesystem::path(NORVIX_TEST_SOURCE_DIR) / "tests/python/test_openai_client.py").string();
  const auto run = run_program(test_python(), {test_python(), "-m", "pytest", "-q", "-p", "no:cacheprovider", tests,
                                               "-k",
                                               "models_are_listed or chat_non_streamed_and_streamed or "
                                               "stream_body_ends_with_done or no_key or bad_key"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err << "\nserver log:\n" << server.harness().log();
  EXPECT_NE(run.out.find("passed"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace norvix::test
