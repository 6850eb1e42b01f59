// The runtime routes over real HTTP: the runtime report, the active model id
// and the backend switch, against the test server harness.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "server/runtime_routes.h"
#include "support/http_client.h"
#include "support/mlx_fixture.h"
#include "support/server_harness.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers kJson = {{"Content-Type", "application/json"}};

// A status other than 200 is recorded but does not stop the helper, so a refused request whose
// body is not JSON also throws from the parse and ends the calling test.
nlohmann::json get_runtime(std::uint16_t port) {
  auto reply = http_request(port, "GET", "/api/v1/runtime");
  EXPECT_EQ(reply.status, 200) << reply.body;
  return nlohmann::json::parse(reply.body);
}

// Headers passed by a caller replace the default rather than add to it, so a test that sends a key
// has to repeat the content type.
HttpReply put_json(std::uint16_t port, std::string_view path, std::string_view body, const Headers& headers = kJson) {
  return http_request(port, "PUT", path, headers, body);
}

// A stand-in interpreter that notes each start in `log` and prints versions.
std::string counting_interpreter(const TempDir& dir, const std::filesystem::path& log) {
  const auto path = dir / "python";
  // Each start appends one line whatever its arguments are, so the line count of the log is the
  // number of starts. The stream is a temporary: it is flushed and closed at the end of this
  // statement, before anything can run the script.
  std::ofstream(path) << "#!/bin/sh\necho probe >> '" << log.string()
                      << "'\necho '{\"python\":\"3.11.2\",\"mlx\":\"0.30.4\",\"mlx_lm\":\"0.30.2\","
                         "\"mlx_vlm\":null,\"transformers\":\"4.57.1\"}'\n";
  // A file made by ofstream has no execute bit, and without one the script could not be started as
  // a program.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

// A file that does not exist counts as zero lines, because the first getline on the unopened
// stream fails.
std::size_t line_count(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(RuntimeRouteTest, ReportKeysAndOneProbeForTwoCalls) {
  TempDir dir;
  const auto log = dir / "probes.log";
  ServerHarness server({{"VESMAR_PYTHON", counting_interpreter(dir, log)},
                        {"VESMAR_INFERENCE_BACKEND", std::nullopt},
                        {"VESMAR_MODEL_PATH", std::nullopt}});
  const auto raw = http_request(server.port(), "GET", "/api/v1/runtime");
  ASSERT_EQ(raw.status, 200) << raw.body;
  const auto body = nlohmann::json::parse(raw.body);
  // The parsed object keeps its keys in a sorted map, so the two texts agree only if the server
  // wrote sorted keys at every depth and no blanks between tokens.
  EXPECT_EQ(body.dump(), raw.body);  // generic object: keys in ascending order

  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // The whole key list is compared, so a key that is added, renamed or dropped fails here. A new
  // key goes in at its sorted place, since items() walks the keys in that order.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "capabilities", "compat_level", "config_source", "debug_build_allows_ipc_mock_fallback",
                      "dual_model_memory_risk", "dual_model_memory_risk_hint", "engine_loaded_model_ids",
                      "health_ok", "inference", "inference_admission", "inference_backend", "legacy_concurrency",
                      "loaded_model_id", "metrics", "mlx_model_path_configured", "mlx_model_path_preview",
                      "official_lm_health_ok", "official_vlm_health_ok", "persisted_value"}));
  EXPECT_EQ(body["inference_backend"], "legacy");
  EXPECT_EQ(body["health_ok"], true);
  // Null differs from false here: with the legacy backend there is no official server to check,
  // while with the official one a server that is not running reports false.
  EXPECT_TRUE(body["official_lm_health_ok"].is_null());
  EXPECT_TRUE(body["official_vlm_health_ok"].is_null());
  EXPECT_EQ(body["config_source"], "default");
  EXPECT_TRUE(body["persisted_value"].is_null());
  EXPECT_EQ(body["compat_level"], "L2");
  EXPECT_FALSE(body["mlx_model_path_configured"]);
  EXPECT_TRUE(body["mlx_model_path_preview"].is_null());
  EXPECT_EQ(body["metrics"]["avgLatencyMs"], 0.0);
  // The size has to hold before the elements are read, since indexing a const JSON array past its
  // end is undefined.
  ASSERT_EQ(body["capabilities"].size(), 2u);
  EXPECT_EQ(body["capabilities"][1]["modality"], "multimodal_declared");
  EXPECT_EQ(body["capabilities"][1]["registry_candidates"].size(), 3u);

  const auto& info = body["inference"];
  // The script prints snake_case names and the report gives them in camelCase. A package the
  // interpreter reports as null stays in the object as null.
  EXPECT_EQ(info["stackVersions"],
            nlohmann::json({{"python", "3.11.2"}, {"mlx", "0.30.4"}, {"mlxLm", "0.30.2"}, {"mlxVlm", nullptr},
                            {"transformers", "4.57.1"}}));
  EXPECT_EQ(info["mlxLmImportOk"], true);
  EXPECT_EQ(info["enforcedMaxKvSize"], 8192);
  EXPECT_EQ(info["mlxRouteMetrics"]["lastMode"], "unknown");

  // The interpreter may also have been started to choose it; a second report
  // within 44 s starts nothing more.
  const auto starts = line_count(log);
  // Without this lower bound, an interpreter that was never started would give zero twice and the
  // comparison below would pass.
  EXPECT_GE(starts, 1u);
  get_runtime(server.port());
  EXPECT_EQ(line_count(log), starts);
}

TEST(RuntimeRouteTest, BackendSwitchAndConfigSource) {
  struct Case {
    const char* name;
    std::optional<std::string> env_backend;
    const char* put_backend;
    const char* expect_backend;
    const char* expect_source;
  };
  // The first row also shows that the name is matched without regard to case and that an alias is
  // stored as its canonical name: MLX-LM-SERVER comes back as official. In the second row the
  // environment says official and the request says legacy; legacy is in use afterwards, though the
  // source is still reported as env.
  const Case cases[] = {
      {"stored choice", std::nullopt, "MLX-LM-SERVER", "official", "database"},
      {"env wins the source, not the choice", "official", "legacy", "legacy", "env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHarness server({{"VESMAR_INFERENCE_BACKEND", c.env_backend}, {"VESMAR_PYTHON", test_python()}});
    const auto put = put_json(server.port(), "/api/v1/runtime/inference-backend",
                              nlohmann::json({{"backend", c.put_backend}}).dump());
    ASSERT_EQ(put.status, 200) << put.body;
    // The text itself is compared, so key order counts too: dump() writes the keys sorted, as the
    // server must.
    EXPECT_EQ(put.body, nlohmann::json({{"inference_backend", c.expect_backend}, {"ok", true}, {"persisted", true}})
                            .dump());
    const auto body = get_runtime(server.port());
    EXPECT_EQ(body["inference_backend"], c.expect_backend);
    EXPECT_EQ(body["config_source"], c.expect_source);
    EXPECT_EQ(body["persisted_value"], c.expect_backend);
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    if (std::string(c.expect_backend) == "official") {
      // No official server was started yet: both checks answer false.
      EXPECT_EQ(body["health_ok"], false);
      EXPECT_EQ(body["official_lm_health_ok"], false);
      EXPECT_EQ(body["official_vlm_health_ok"], false);
    }
  }
}

TEST(RuntimeRouteTest, BackendBodiesRefused) {
  TempDir keys;
  ServerHarness server({{"NORVIX_HARNESS_API_KEY_FILE", (keys / "key").string()}});
  // The harness is given only the path, so the key can be read once the server object exists and
  // not before.
  const auto secret = read_file(keys / "key");
  const Headers keyed = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + secret}};
  struct Case {
    const char* name;
    const char* body;
    Headers headers;
    int status;
    const char* body_part;
  };
  // Broken syntax is 400, and a missing or mistyped field is 422. A well-formed body with an
  // unknown name is 400 again, this time with an error code. An empty body_part is found in every
  // reply, so that row checks the status alone.
  const Case cases[] = {
      {"unknown name", R"({"backend":"fast"})", keyed, 400, R"("code":"invalid_backend")"},
      {"not JSON", "{backend", keyed, 400, ""},
      {"missing field", "{}", keyed, 422, "backend"},
      {"wrong type", R"({"backend":1})", keyed, 422, "backend"},
      // A caller without a key learns nothing about the body: it is never read.
      {"not JSON, no key", "{backend", kJson, 401, "API key required"},
      {"missing field, no key", "{}", kJson, 401, "API key required"},
      {"valid body, no key", R"({"backend":"legacy"})", kJson, 401, "API key required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = put_json(server.port(), "/api/v1/runtime/inference-backend", c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_NE(reply.body.find(c.body_part), std::string::npos) << reply.body;
  }
  // The same request as the first row, parsed this time to check the message and the parameter in
  // their own fields.
  const auto unknown = nlohmann::json::parse(
      put_json(server.port(), "/api/v1/runtime/inference-backend", R"({"backend":"fast"})", keyed).body);
  EXPECT_EQ(unknown["error"]["message"], "backend must be one of: legacy, official");
  EXPECT_EQ(unknown["error"]["param"], "backend");
}

// A switch the store cannot take is not taken: while another program holds
// the database it is 503 store_busy (worth a retry), when SQLite refuses the
// row 500 store_failed, and both times the backend in use stays the stored
// one. Once the store takes it, the switch happens.
TEST(RuntimeRouteTest, BackendSwitchTheStoreRefusesIsNotTaken) {
  ServerHarness server({{"VESMAR_INFERENCE_BACKEND", std::nullopt}, {"VESMAR_PYTHON", test_python()}});
  const auto put_official = [&] {
    return put_json(server.port(), "/api/v1/runtime/inference-backend", R"({"backend":"official"})");
  };
  // Both values are read back over HTTP. The store starts without a choice, so a null persisted
  // value shows that the refused switch left no row behind.
  const auto expect_unchanged = [&] {
    const auto body = get_runtime(server.port());
    EXPECT_EQ(body["inference_backend"], "legacy");
    EXPECT_TRUE(body["persisted_value"].is_null()) << body["persisted_value"];
  };
  {
    // The block ends the life of this object before the trigger is added below, which needs to
    // write to the same database.
    HeldDatabase held(server.data_dir());
    const auto busy = put_official();
    EXPECT_EQ(busy.status, 503) << busy.body;
    EXPECT_EQ(busy.header("retry-after"), "1");
    const auto error = nlohmann::json::parse(busy.body)["error"];
    EXPECT_EQ(error["code"], "store_busy") << busy.body;
    EXPECT_NE(error["message"].get<std::string>().find("database is locked"), std::string::npos) << busy.body;
  }
  expect_unchanged();

  // A trigger belongs to the database and not to the connection that made it, so one added here
  // also fires for the server's own insert. RAISE(ABORT) fails that statement with the given text,
  // which the reply has to pass on.
  auto other = open_raw(server.data_dir());
  ASSERT_TRUE(other.exec("CREATE TRIGGER refuse_backend BEFORE INSERT ON openai_local_server "
                         "BEGIN SELECT RAISE(ABORT, 'row refused'); END",
                         "add trigger"));
  const auto failed = put_official();
  EXPECT_EQ(failed.status, 500) << failed.body;
  // Only the busy answer invites a retry; a row that SQLite refuses would be refused again.
  EXPECT_FALSE(failed.header("retry-after"));
  const auto error = nlohmann::json::parse(failed.body)["error"];
  EXPECT_EQ(error["code"], "store_failed") << failed.body;
  EXPECT_EQ(error["type"], "server_error") << failed.body;
  EXPECT_NE(error["message"].get<std::string>().find("row refused"), std::string::npos) << failed.body;
  expect_unchanged();

  ASSERT_TRUE(other.exec("DROP TRIGGER refuse_backend", "drop trigger"));
  EXPECT_EQ(put_official().status, 200);
  const auto body = get_runtime(server.port());
  EXPECT_EQ(body["inference_backend"], "official");
  EXPECT_EQ(body["persisted_value"], "official");
}

// With no store the switch is still answered with ok, but persisted is false and the source stays
// default instead of database.
TEST(RuntimeRouteTest, NothingPersistedWithoutStore) {
  ServerHarness server({{"NORVIX_HARNESS_NO_STORE", "1"}, {"VESMAR_PYTHON", test_python()}});
  const auto put = put_json(server.port(), "/api/v1/runtime/inference-backend", R"({"backend":"official"})");
  EXPECT_EQ(put.body, R"({"inference_backend":"official","ok":true,"persisted":false})");
  const auto body = get_runtime(server.port());
  EXPECT_EQ(body["config_source"], "default");
  EXPECT_TRUE(body["persisted_value"].is_null());
}

TEST(RuntimeRouteTest, LoadedModelSetAndCleared) {
  ServerHarness server({{"VESMAR_PYTHON", test_python()}});
  struct Case {
    const char* body;
    nlohmann::json expect;
  };
  // The rows run in order against one server. The blank name clears qwen-mini, and "again" is set
  // so that the empty object has something to clear. Blanks around a name are trimmed.
  const Case cases[] = {
      {R"({"model_id":"  qwen-mini "})", "qwen-mini"},
      {R"({"model_id":" \t "})", nullptr},
      {R"({"model_id":"again"})", "again"},
      {R"({})", nullptr},
      {R"({"model_id":null})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = put_json(server.port(), "/api/v1/runtime/loaded-model", c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body), nlohmann::json({{"loaded_model_id", c.expect}, {"ok", true}}));
    EXPECT_EQ(get_runtime(server.port())["loaded_model_id"], c.expect);
  }
  // Null and a missing field both clear the id, but a number is a type error and is refused.
  EXPECT_EQ(put_json(server.port(), "/api/v1/runtime/loaded-model", R"({"model_id":5})").status, 422);
}

TEST(RuntimeRouteTest, ModelPathPreview) {
  const std::string long_ascii(200, 'a');
  // "é" is two bytes: 95 ASCII bytes put its second byte at position 96.
  const std::string split = std::string(95, 'b') + "é" + std::string(20, 'c');
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expect;
  };
  // An empty value counts as unset, while one of blanks alone is trimmed to an empty preview, so
  // the test for empty comes before the trim. The cut is at 96 bytes but never inside a character:
  // in the last row it would fall between the two bytes of "é", so the whole letter goes and 95
  // bytes remain before the ellipsis.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", ""},
      {"  /models/x  ", "/models/x"},
      {long_ascii, std::string(96, 'a') + "…"},
      {split, std::string(95, 'b') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_path_preview(c.value), c.expect) << c.value.value_or("<unset>");

  ServerHarness server({{"VESMAR_MODEL_PATH", long_ascii}, {"VESMAR_PYTHON", test_python()}});
  const auto body = get_runtime(server.port());
  // The test creates nothing at this path, so configured means that the variable has a value and
  // not that a model was found.
  EXPECT_EQ(body["mlx_model_path_configured"], true);
  EXPECT_EQ(body["mlx_model_path_preview"], std::string(96, 'a') + "…");
  EXPECT_EQ(body["inference"]["modelPathConfigured"], true);
}

}  // namespace
}  // namespace norvix::test
