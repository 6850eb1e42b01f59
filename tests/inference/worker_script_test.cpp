// Channel hygiene of the real worker scripts (resources/python), run with the
// test venv's Python: every bad request gets exactly one error line and the
// resident worker keeps serving; nothing printed by imported code reaches
// the answer channel. No model is needed for these requests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using std::chrono::milliseconds;
using nlohmann::json;

// A stand-in for a library that prints while it is imported, both through
// sys.stdout and straight to file descriptor 1.
constexpr const char* kNoisyLibrary =
    "import os, sys\n"
    "print('stray print from a library')\n"
    "sys.stdout.flush()\n"
    "os.write(1, b'stray write to fd 1\\n')\n";

std::unique_ptr<ChildProcess> start_script(const std::string& script, const test::TempDir& libs) {
  SpawnOptions o;
  o.program = test::test_python();
  o.args = {(test::worker_resources_dir() / script).string()};
  o.environment = build_child_environment({{"PYTHONPATH", libs.path().string()}});
  auto child = ChildProcess::spawn(o);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  return child.ok() ? std::move(*child) : nullptr;
}

json read_reply(ChildProcess& child) {
  const auto line = child.read_line(milliseconds(30000));
  EXPECT_EQ(line.outcome, IoOutcome::Ok) << line.error << child.stderr_text(milliseconds(1000));
  EXPECT_TRUE(json::accept(line.line)) << line.line;
  return json::accept(line.line) ? json::parse(line.line) : json();
}

TEST(WorkerScriptChannel, ResidentWorkerAnswersEachBadRequestOnceAndKeepsServing) {
  test::TempDir libs;
  test::write_file(libs / "mlx_vlm.py", kNoisyLibrary);
  auto worker = start_script("mlx_ipc_worker.py", libs);
  ASSERT_TRUE(worker);
  const struct {
    const char* name;
    std::string line;
    const char* code;
  } cases[] = {
      {"not JSON", "{\"op\":", "ipc_error"},
      {"invalid UTF-8", "{\"op\":\"ping\xff\"}", "ipc_error"},
      {"not an object", "[1,2]", "ipc_error"},
      {"unknown op", "{\"op\":\"dance\"}", "ipc_error"},
      {"unknown op with a lone surrogate", "{\"op\":\"\\ud800\"}", "ipc_error"},
      {"a library prints while loading", R"({"op":"load","model_path":"/none","load_profile":"vlm"})",
       "resident_no_multimodal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request, then a ping: the line after the error line must be the ping's answer.
    ASSERT_EQ(worker->write_all(c.line + "\n{\"op\":\"ping\"}\n", milliseconds(5000)).outcome, IoOutcome::Ok);
    const auto error = read_reply(*worker);
    EXPECT_EQ(error["ok"], false);
    EXPECT_EQ(error["error_code"], c.code) << error;
    EXPECT_TRUE(error["error"].is_string());
    EXPECT_EQ(read_reply(*worker), json::parse(R"({"ok":true})"));
  }
  ASSERT_EQ(worker->write_all("{\"op\":\"shutdown\"}\n", milliseconds(5000)).outcome, IoOutcome::Ok);
  EXPECT_EQ(worker->read_line(milliseconds(30000)).outcome, IoOutcome::Eof);
  const auto status = worker->wait_for(milliseconds(30000));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_NE(worker->stderr_text(milliseconds(5000)).find("stray print from a library"), std::string::npos);
}

TEST(WorkerScriptChannel, PerRequestWorkerAnswersABadRequestWithOneLine) {
  test::TempDir libs;
  test::write_file(libs / "mlx_vlm.py", kNoisyLibrary);
  test::write_file(libs / "model/config.json", "{}");
  const struct {
    const char* name;
    std::string request;
    const char* code;
  } cases[] = {
      {"invalid UTF-8", "{\"model_path\":\"\xff\"}", "ipc_error"},
      {"not an object", "\"text\"", "ipc_error"},
      // The image check imports mlx_vlm, which prints, before any model is loaded.
      {"a library prints", "{\"model_path\":\"" + (libs / "model").string() +
                               "\",\"messages\":[{\"role\":\"user\",\"content\":\"x\",\"files\":[{\"kind\":\"image\"}]}]}",
       "worker_no_vlm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chat = start_script("mlx_ipc_chat.py", libs);
    ASSERT_TRUE(chat);
    ASSERT_EQ(chat->write_all(c.request, milliseconds(5000)).outcome, IoOutcome::Ok);
    chat->close_stdin();
    const auto reply = read_reply(*chat);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error_code"], c.code) << reply;
    EXPECT_EQ(chat->read_line(milliseconds(30000)).outcome, IoOutcome::Eof);
    const auto status = chat->wait_for(milliseconds(30000));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
  }
}

}  // namespace
}  // namespace norvix
