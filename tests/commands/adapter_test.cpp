// Each adapter family called through the dispatcher on real states in a
// temporary data directory: what reaches the domain functions and how their
// answers and failures come back.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/startup_restore.h"
#include "commands/catalogue.h"
#include "commands/command_states.h"
#include "commands/dispatch_harness.h"
#include "downloads/manifest.h"
#include "remote/remote_access_config.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace norvix::commands {
namespace {

using nlohmann::json;
using test::Answer;
using test::CommandStates;
using test::DispatchHarness;

// One command call and its whole expected answer. `expected` is compared on success and on failure
// alike; a failure is either a plain string or an object with the error kind as its key, such as
// {"NotFound": "..."}.
struct Case {
  std::string command;
  json args;
  bool ok;
  json expected;
};

// The cases run in order on one harness, so a later case sees what an earlier one changed; the
// preheat test relies on this. The checks are EXPECT, so one wrong answer does not hide the cases
// after it.
void expect_answers(DispatchHarness& harness, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Answer answer = harness.call(c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.command << " " << c.args << " -> " << answer.value;
    EXPECT_EQ(answer.value, c.expected) << c.command << " " << c.args;
  }
}

// With nothing loaded, a missing modelId and a null one get the same answer. An unknown model is a
// null detail when asked for, but a NotFound failure when it is to be deleted.
TEST(AdapterTest, ModelCommandsAnswerNullsRecordsAndAppErrors) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  const json nothing_loaded = {
      {"success", true}, {"message", "没有已加载的模型"}, {"model_id", nullptr}, {"status", "NotLoaded"}};
  expect_answers(harness, {
                              {"get_loaded_model_ids", json::object(), true, json::array()},
                              {"unload_model", json::object(), true, nothing_loaded},
                              {"unload_model", {{"modelId", nullptr}}, true, nothing_loaded},
                              {"get_model_detail", {{"modelId", "no/such-model"}}, true, nullptr},
                              {"get_local_models", json::object(), true, json::array()},
                              {"delete_model", {{"modelId", "no/such-model"}}, false,
                               {{"NotFound", "未找到模型: no/such-model"}}},
                          });

  // The form that names a model answers with a count in its message and echoes the id, where the
  // nameless form above returned a null id.
  const Answer unload_one = harness.call("unload_model", {{"modelId", "a/b"}});
  EXPECT_EQ(unload_one.value["message"], "已卸载 1 个模型");
  EXPECT_EQ(unload_one.value["model_id"], "a/b");

  // A path that does not exist still gives a successful call. The refusal is inside the record, so
  // a caller must read file_valid and not rely on the call's ok.
  const Answer imported = harness.call("import_local_model", {{"path", (fixture.home.home() / "none.gguf").string()}});
  ASSERT_TRUE(imported.ok);
  EXPECT_EQ(imported.value["file_valid"], false);
  EXPECT_EQ(imported.value["file_validation_error"], "路径不存在或不是普通文件");
}

// A copy that cannot be loaded carries a stable code beside the core's text,
// so a page can say the reason in its own language.
TEST(AdapterTest, LocalModelsNameWhyACopyCannotBeLoaded) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  // The library the core reads now (a process-wide setting), as it tells the page.
  const std::filesystem::path root = harness.call("get_onboarding_state").value["modelsLibraryRoot"].get<std::string>();
  // Builds one downloaded copy: the folder org__name is listed as org/name. The sizes in the
  // manifest match the files written, 2 bytes for "{}" and 64 for the weights, so size is never
  // the reason a copy is refused. An ASSERT in here leaves the lambda, not the test.
  const auto folder = [&](const std::string& name, bool weights, bool sealed) {
    const auto dir = root / ("org__" + name);
    test::write_file(dir / "config.json", "{}");
    std::vector<ManifestArtifact> artifacts{{"config.json", 2}};
    if (weights) {
      test::write_file(dir / "model.safetensors", std::string(64, 'w'));
      artifacts.push_back({"model.safetensors", 64});
    }
    ASSERT_TRUE(write_download_manifest(dir, artifacts).ok());
    if (sealed) {
      ASSERT_TRUE(seal_download_manifest(dir).ok());
    }
  };
  // Each broken copy lacks one thing: "cut" has its weights but an unsealed manifest, "noweights"
  // is sealed but has no weight file. "whole" has both and must carry no code.
  folder("cut", true, false);
  folder("noweights", false, true);
  folder("whole", true, true);

  const Answer local = harness.call("get_local_models");
  ASSERT_TRUE(local.ok) << local.value;
  std::map<std::string, json> code_by_id;
  // A copy without a code is stored as null through the default of value(). The code and the text
  // must appear together or not at all.
  for (const json& m : local.value) {
    code_by_id[m["id"].get<std::string>()] = m.value("file_validation_code", json());
    EXPECT_EQ(m.contains("file_validation_code"), m.contains("file_validation_error")) << m;
  }
  // Comparing the whole map also fails if an id is missing or an unexpected one is listed.
  EXPECT_EQ(code_by_id, (std::map<std::string, json>{
                            {"org/cut", "download_unfinished"}, {"org/noweights", "model_files_invalid"}, {"org/whole", json()}}));

  // Importing a bad path uses the same code as the listing, so a page needs one set of words for
  // both.
  const Answer imported = harness.call("import_local_model", {{"path", (fixture.home.home() / "none.gguf").string()}});
  EXPECT_EQ(imported.value["file_validation_code"], "model_files_invalid");
}

// For a task id that does not exist, the queries answer null and pause and cancel succeed without
// effect on the caller, while start and resume fail with NotFound.
TEST(AdapterTest, DownloadCommandsReachTheManagerState) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  expect_answers(harness, {
                              {"get_download_tasks", json::object(), true, json::array()},
                              {"get_download_queue", json::object(), true, json::array()},
                              {"get_download_task", {{"taskId", "t1"}}, true, nullptr},
                              {"get_download_progress", {{"taskId", "t1"}}, true, nullptr},
                              {"pause_download", {{"taskId", "t1"}}, true, nullptr},
                              {"cancel_download", {{"taskId", "t1"}}, true, nullptr},
                              {"start_download", {{"taskId", "t1"}}, false, {{"NotFound", "任务不存在: t1"}}},
                              {"resume_download", {{"taskId", "t1"}}, false, {{"NotFound", "任务不存在: t1"}}},
                              {"cleanup_completed_downloads", json::object(), true, 0},
                          });
}

// The full key is in the answer that creates it; afterwards the key is addressed by its key_id.
TEST(AdapterTest, ApiKeyCommandsCreateListRevokeThroughTheAuthManager) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  const Answer created = harness.call("generate_api_key", {{"name", "ci"}, {"permissions", {"inference"}}});
  ASSERT_TRUE(created.ok) << created.value;
  const std::string key_id = created.value.at("key_id");
  EXPECT_EQ(created.value.at("key").get<std::string>().size(), 35u);

  const Answer listed = harness.call("list_api_keys");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["name"], "ci");
  // Searches the text of the whole listing, so the secret is found whichever field might carry it.
  EXPECT_EQ(listed.value.dump().find(created.value.at("key").get<std::string>()), std::string::npos);

  // The order matters: the key is revoked before its quota is changed, and the zero rate is still
  // what the last case reports. An unknown permission fails the creation with its name in the
  // text.
  expect_answers(harness, {
                              {"generate_api_key", {{"name", "x"}, {"permissions", {"root"}}}, false,
                               {{"InvalidArgument", "未知权限: root"}}},
                              {"get_api_key_rate_limit", {{"keyId", "zz"}}, false, {{"NotFound", "未知 key_id: zz"}}},
                              {"revoke_api_key", {{"keyId", key_id}}, true, "API Key 已撤销"},
                              {"update_api_key_quota", {{"keyId", key_id}, {"rateLimit", 0}}, false,
                               {{"InvalidArgument", "速率须大于 0"}}},
                          });
}

// Walks the server through configure, start, refused change and stop. Configuring by itself must
// not start it, so `running` is still false after the first call.
TEST(AdapterTest, LocalServerStartsOnTheConfiguredPortAndAnswersHealth) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  // A port that is free at this moment keeps the test from colliding with another server on the
  // machine.
  const std::uint16_t port = test::free_loopback_port();
  const Answer configured = harness.call("set_openai_local_server_config", {{"payload", {{"port", port}}}});
  ASSERT_TRUE(configured.ok) << configured.value;
  EXPECT_EQ(configured.value["port"], port);
  EXPECT_EQ(configured.value["running"], false);

  const Answer started = harness.call("start_openai_local_server");
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(started.value["running"], true);
  // A real request over the socket shows that the server listens on the configured port, which the
  // `running` flag alone would not.
  const test::HttpReply health = test::http_request(port, "GET", "/health");
  EXPECT_EQ(health.status, 200);

  // The refused address comes back as an error object, not as a plain string.
  const Answer refused = harness.call("set_openai_local_server_config", {{"payload", {{"bindHost", "10.1.1.1"}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.is_object()) << refused.value;

  const Answer stopped = harness.call("stop_openai_local_server");
  EXPECT_EQ(stopped.value["running"], false);
  // Asks for the status again, so that the stop is seen in the server's state and not just in the
  // answer to the stop call.
  EXPECT_EQ(harness.call("get_openai_local_server_status").value["running"], false);
}

// The failing cases pin both the error kind and the text: an unknown mirror or model is NotFound,
// while an unknown cache layer is a ValidationError that lists the layers it accepts.
TEST(AdapterTest, UsageMirrorHubCacheAndRecoveryCommandsAnswerTheirRecords) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  expect_answers(harness, {
                              {"clear_usage_analytics_history", json::object(), true, "使用分析历史已清空"},
                              // A name that is no mirror is refused before any request.
                              {"test_mirror", {{"name", ""}}, false, {{"NotFound", "未知镜像: "}}},
                              {"test_mirror", {{"name", "Tsinghua"}}, false, {{"NotFound", "未知镜像: Tsinghua"}}},
                              {"get_huggingface_model_detail", {{"modelId", "no/such"}}, false,
                               {{"NotFound", "Model no/such not found"}}},
                              {"clear_cache_layer", {{"layer", "l9"}}, false,
                               {{"ValidationError", "未知缓存层: l9（支持 l1 / l2 / l3）"}}},
                              {"get_upgrade_state", {{"modelFamily", "qwen"}}, true, nullptr},
                          });

  const Answer usage = harness.call("get_usage_analytics");
  ASSERT_TRUE(usage.ok);
  EXPECT_TRUE(usage.value.contains("totals")) << usage.value;

  const Answer mirrors = harness.call("get_mirrors");
  ASSERT_EQ(mirrors.value.size(), 3u);
  // The priority equals the position, 0 to 2, so the list arrives already in order of preference.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(mirrors.value[i]["priority"], i);
  EXPECT_EQ(mirrors.value[1]["name"], "HF-Mirror");
  // Each location also as a code the page keys its own words on.
  std::vector<json> codes;
  // A row without a code is collected as null, so it shows up as a difference in the comparison
  // instead of throwing.
  for (const json& row : mirrors.value) codes.push_back(row.value("location_code", json()));
  EXPECT_EQ(codes, (std::vector<json>{"official", "china", "china_modelscope"}));

  // Two entries for a limit of 2: the argument reaches the function behind the command.
  const Answer trending = harness.call("get_trending_models", {{"limit", 2}});
  ASSERT_TRUE(trending.ok) << trending.value;
  EXPECT_EQ(trending.value.size(), 2u);

  const Answer stats = harness.call("get_cache_stats");
  ASSERT_TRUE(stats.ok) << stats.value;
  ASSERT_EQ(stats.value.size(), 3u);
  EXPECT_EQ(stats.value[0]["layer_id"], "l1");

  // Just the shape is checked here, since a figure such as the CPU load depends on the machine and
  // the moment.
  EXPECT_TRUE(harness.call("get_inference_recovery_status").value.is_object());
  EXPECT_TRUE(harness.call("get_system_status").value.contains("cpu_usage_percent"));
}

// The switch is on when the string "false" is sent. Had the text been converted to a boolean, the
// last read would answer false; it must still answer true.
TEST(AdapterTest, PreheatSwitchRoundTripsAndRefusesAStringForItsBoolean) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  expect_answers(harness, {
                              {"set_preheat_enabled", {{"enabled", false}}, true, nullptr},
                              {"get_preheat_enabled", json::object(), true, false},
                              {"set_preheat_enabled", {{"enabled", true}}, true, nullptr},
                              {"get_preheat_enabled", json::object(), true, true},
                              {"set_preheat_enabled", {{"enabled", "false"}}, false,
                               "invalid args `enabled` for command `set_preheat_enabled`: "
                               "invalid type: string \"false\", expected a boolean"},
                              {"get_preheat_enabled", json::object(), true, true},
                          });
}

// Both calls fail on empty arguments, but in different forms: the load test with a string, the
// tuning with an object whose single member is the error kind. A caller has to handle each form.
TEST(AdapterTest, LoadTestFailsWithTextAndAutoTuneWithAnAppErrorObject) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  const Answer load = harness.call("run_perf_chat_load_simulated", {{"config", json::object()}, {"simulated", json::object()}});
  EXPECT_FALSE(load.ok);
  EXPECT_TRUE(load.value.is_string()) << load.value;

  const Answer tune = harness.call("run_mlx_auto_tune_benchmark", {{"args", json::object()}});
  EXPECT_FALSE(tune.ok);
  ASSERT_TRUE(tune.value.is_object()) << tune.value;
  EXPECT_EQ(tune.value.size(), 1u) << tune.value;
}

// The later cases build on the first save: the DNS text names the saved domain, and the checks
// after the refusals look for the saved port.
TEST(AdapterTest, RemoteAccessSavesTheFileAndAnswersItsRefusalsAsAppErrors) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  const Answer saved = harness.call(
      "save_remote_access_config",
      {{"payload", {{"domain", " HTTPS://Api.Example.ORG:8443/v1 "}, {"acmeEmail", "ops@example.org"}, {"httpsPort", 9443}}}});
  ASSERT_TRUE(saved.ok) << saved.value;
  // The domain is reduced to its host name: spaces, scheme, port and path go, and the letters
  // become lower case. The 8443 in the address is dropped and not taken as httpsPort, which comes
  // from its own member, 9443.
  EXPECT_EQ(saved.value["config"]["domain"], "api.example.org");
  EXPECT_EQ(saved.value["config"]["httpsPort"], 9443);
  EXPECT_EQ(saved.value["httpsRunning"], false);
  // The file on disk and the configuration in memory must agree after a save.
  EXPECT_EQ(load_remote_access_config(fixture.states->data_dir), fixture.states->remote->config());

  // 70000 lies above 65535, and "no" is a string where a boolean is required; neither is clamped
  // or converted. Starting fails because no certificate has been obtained in this fresh data
  // folder.
  expect_answers(harness, {
                              {"save_remote_access_config", {{"payload", {{"httpsPort", 70000}}}}, false,
                               {{"InvalidArgument", "httpsPort 必须是 0-65535 的整数"}}},
                              {"save_remote_access_config", {{"payload", {{"useStaging", "no"}}}}, false,
                               {{"InvalidArgument", "useStaging 必须是布尔值"}}},
                              {"start_remote_https_server", json::object(), false,
                               {{"NotFound", "未找到证书文件，请先申请 Let's Encrypt 证书"}}},
                              {"explain_remote_access_dns", json::object(), true,
                               "域名: api.example.org\n解析到的 IPv4: (无)\n本机出口公网 IP（参考）: (未知)\n\n请在 DNS 控制台添加 A 记录，将 "
                               "api.example.org 指向你的公网 IP；HTTP-01 需从互联网访问本机 80 端口。\n"},
                          });
  // A refused save changed nothing.
  EXPECT_EQ(fixture.states->remote->config().https_port, 9443);
  // No accepted save has set this member, so true is its default, and the refused "no" has not
  // touched it.
  EXPECT_TRUE(fixture.states->remote->config().use_staging);
  // Stopping a server that was never started succeeds.
  const Answer stopped = harness.call("stop_remote_https_server");
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value["httpsRunning"], false);
}

// The saved values survive a file that lost a member or was damaged: a new
// start reads what is there, the status says when the file could not be read,
// and the next save keeps a damaged file beside the new one.
TEST(AdapterTest, RemoteAccessKeepsWhatAnIncompleteOrDamagedFileHolds) {
  // `enabled`, `useStaging` and `autoRenew` are left out on purpose: the final comparison shows
  // which values they get.
  const json saved_values = {{"domain", "api.example.org"}, {"acmeEmail", "ops@example.org"}, {"httpsPort", 9443}};
  struct FileCase {
    const char* name;
    std::function<std::string(json)> edit;  // the saved file's JSON → the text left on disk
    bool unreadable;
  };
  // Removing a member leaves valid JSON, which must still be read. The first 40 characters of the
  // printed document have no closing brace, so that text cannot be parsed at all.
  const FileCase cases[] = {
      {"enabled removed",
       [](json doc) {
         doc.erase("enabled");
         return doc.dump(2);
       },
       false},
      {"damaged", [](json doc) { return doc.dump(2).substr(0, 40); }, true},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has its own data folder, so a file set aside by one cannot be found by another.
    CommandStates fixture;
    DispatchHarness harness(fixture.states);
    ASSERT_TRUE(harness.call("save_remote_access_config", {{"payload", saved_values}}).ok);
    const auto path = remote_access_config_path(fixture.states->data_dir);
    const std::string edited = c.edit(json::parse(test::read_file(path)));
    test::write_file(path, edited);

    // Runs the startup step on the edited file, so the configuration is read from disk again;
    // until then the state still holds what the save put there.
    restore_servers_on_startup(*fixture.states->auth, *fixture.states->local_server, *fixture.states->store,
                               fixture.states->remote.get());
    const Answer status = harness.call("get_remote_access_status");
    ASSERT_TRUE(status.ok) << status.value;
    // The default makes an absent member count as null, so a readable file may report either; an
    // unreadable one must give a text.
    EXPECT_EQ(status.value.value("configReadError", json()).is_string(), c.unreadable) << status.value;
    if (!c.unreadable) {
      EXPECT_EQ(status.value["config"]["domain"], "api.example.org");
      EXPECT_EQ(status.value["config"]["acmeEmail"], "ops@example.org");
      EXPECT_EQ(status.value["config"]["httpsPort"], 9443);
    }

    // Sends a single member. The rest must come from what was read before, not be reset by the
    // save.
    const Answer resaved = harness.call("save_remote_access_config", {{"payload", {{"enabled", false}}}});
    ASSERT_TRUE(resaved.ok) << resaved.value;
    // The default "absent" tells a missing member from a null one: after the save, configReadError
    // must be present and null.
    EXPECT_EQ(resaved.value.value("configReadError", json("absent")), nullptr);
    const auto aside = fixture.states->data_dir / "remote_access.json.unreadable";
    if (c.unreadable) {
      // The file set aside holds the damaged text byte for byte, so whatever it still contains can
      // be recovered by hand.
      EXPECT_EQ(test::read_file(aside), edited);
    } else {
      EXPECT_FALSE(std::filesystem::exists(aside));
      // Compares parsed values, so key order and spacing do not matter. Domain, mail and port come
      // from the first save, `enabled` from the second, and useStaging and autoRenew are defaults.
      EXPECT_EQ(json::parse(test::read_file(path)),
                json::parse(R"({"domain":"api.example.org","acmeEmail":"ops@example.org","useStaging":true,)"
                            R"("autoRenew":true,"httpsPort":9443,"enabled":false})"));
    }
  }
}

TEST(AdapterTest, StatesThatAreNotRegisteredAreNamed) {
  DispatchHarness harness;
  // The arguments given here are complete, so each call gets as far as the state it needs. The
  // failure is a plain string that names the field and the command.
  expect_answers(harness, {
                              {"load_model", {{"modelId", "m"}}, false,
                               "state not managed for field `engineManager` on command `load_model`. "
                               "You must call `.manage()` before using this command"},
                              {"list_api_keys", json::object(), false,
                               "state not managed for field `state` on command `list_api_keys`. "
                               "You must call `.manage()` before using this command"},
                              {"preheat_model", {{"modelId", "m"}}, false,
                               "state not managed for field `engineManager` on command `preheat_model`. "
                               "You must call `.manage()` before using this command"},
                          });
  // Arguments are taken in order: a value before the state fails first.
  expect_answers(harness, {{"load_model", json::object(), false,
                            "invalid args `modelId` for command `load_model`: "
                            "command load_model missing required key modelId"}});
}

// The folder chooser answers through the window; other calls go on meanwhile.
TEST(AdapterTest, FolderPickerAnswersTheChosenFolderOrNull) {
  // `mu` guards the two lists: the commands may call the chooser on other threads while the test
  // waits on `cv`.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::function<void(std::optional<std::string>)>> open_dialogs;
  std::vector<std::string> titles;
  AppHandle app;
  // Keeps the callback and returns without calling it, which leaves the dialog open until the test
  // answers.
  app.pick_folder = [&](std::string title, std::function<void(std::optional<std::string>)> done) {
    std::lock_guard lock(mu);
    titles.push_back(std::move(title));
    open_dialogs.push_back(std::move(done));
    cv.notify_all();
  };
  DispatchHarness harness(std::make_shared<AppStates>(), app);
  // Waits for exactly n open dialogs and has no time limit, so a command that never reaches the
  // chooser blocks the test here.
  const auto wait_for_dialogs = [&](std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open_dialogs.size() == n; });
  };
  // The second command is sent after the first dialog is open. This fixes the indices: dialog 0
  // belongs to `chosen` and dialog 1 to `cancelled`.
  auto chosen = harness.send("pick_models_library_folder");
  wait_for_dialogs(1);
  auto cancelled = harness.send("pick_models_library_folder");
  wait_for_dialogs(2);
  // Both dialogs are open and a third call still answers.
  EXPECT_EQ(harness.call("greet", {{"name", "a"}}).value, "Hello, a! 欢迎使用 Norvix。");
  // The command must not answer before the user has chosen.
  EXPECT_EQ(chosen->count(), 0u);
  // Answers from a thread of its own, as a window would, and not from the thread that sent the
  // commands.
  std::thread window([&] {
    open_dialogs[0]("/home/u/models");
    open_dialogs[1](std::nullopt);
  });
  window.join();
  EXPECT_EQ(chosen->wait().value, "/home/u/models");
  EXPECT_EQ(cancelled->wait().value, nullptr);
  EXPECT_EQ(titles[0], "选择模型库存放文件夹");

  // Without a window the chooser counts as cancelled.
  DispatchHarness windowless;
  // A default harness has no pick_folder set. The call still succeeds, with null, so a page treats
  // it like a closed dialog.
  const Answer none = windowless.call("pick_models_library_folder");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.value, nullptr);
}

TEST(AdapterTest, ABodyThatThrowsIsAnsweredOnceInItsOwnForm) {
  AppHandle app;
  // The exception leaves the chooser itself, before any callback was kept, so the dispatcher has
  // to produce the answer.
  app.pick_folder = [](std::string, std::function<void(std::optional<std::string>)>) {
    throw std::runtime_error("no display");
  };
  DispatchHarness harness(std::make_shared<AppStates>(), app);
  // send() hands back the record, which is needed at the end to count the answers; the text
  // expected below carries both the command's name and the exception's message.
  auto record = harness.send("pick_models_library_folder");
  const Answer answer = record->wait();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "command pick_models_library_folder failed unexpectedly: no display");

  // An AppError command whose body throws (no engine manager registered for
  // a command that does not name it) answers Internal.
  const Answer local = harness.call("get_local_models");
  EXPECT_FALSE(local.ok);
  ASSERT_TRUE(local.value.is_object()) << local.value;
  EXPECT_NE(local.value["Internal"].get<std::string>().find("get_local_models"), std::string::npos);
  // Lets outstanding work finish before counting, so that a late second answer to the first
  // command would be seen.
  harness.drain();
  EXPECT_EQ(record->count(), 1u);
}

}  // namespace
}  // namespace norvix::commands
