// The dev bridge (tests/shell/tools/dev_bridge) in a temporary home: the built
// page in Chromium (frontend/e2e/dev_bridge.mjs), refused requests, the folder
// chooser and the printed catalogue.
#include <signal.h>
#include "test_locations.h"
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/permissions.h"
#include "support/http_client.h"
#include "support/member_names.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the dev_bridge program as a separate process and checks what it answers over HTTP. The
// fixture's start() launches it and reads one JSON line with its address, token and pid; the
// request helpers use these values, so start() must come before any call. stop() sends SIGTERM,
// collects the exit status and leaves the fixture ready for another start(). The catalogue test
// needs no server: it runs the program once and compares its output with the permission table. The
// tools folder comes from NORVIX_TEST_TOOLS_DIR, which must be set.
fs::path dev_bridge_program() { return fs::path(std::getenv("NORVIX_TEST_TOOLS_DIR")) / "dev_bridge"; }

// The first "node" on PATH.
std::string node_program() {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    // Empty PATH entries are skipped rather than read as the current folder. When no entry has an
    // executable node, or PATH is unset, the fixed path below is returned unchecked.
    if (!dir.empty() && ::access((fs::path(dir) / "node").c_str(), X_OK) == 0) return fs::path(dir) / "node";
  }
  return "/usr/bin/node";
}

// One dev bridge in its own temporary home, ended with SIGTERM.
class DevBridge : public ::testing::Test {
 protected:
  // Ends a bridge that is still running because a failed assertion left the test before its
  // stop(). This body runs before the members are destroyed, so the process is gone before home_
  // is.
  ~DevBridge() override {
    if (pid_ > 0) stop();
  }

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"dev_bridge"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto started = test::start_program(dev_bridge_program().string(), argv);
    // Stored before the line is parsed, so the destructor can still end the process if parsing or
    // a later check fails.
    pid_ = started.pid;
    const json hello = json::parse(started.first_line);
    url_ = hello.at("url");
    token_ = hello.at("token");
    ASSERT_EQ(hello.at("pid"), pid_);
    ASSERT_TRUE(url_.starts_with("http://127.0.0.1:")) << url_;
    port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(17)));
    origin_ = url_.substr(0, url_.size() - 1);
  }

  // The exit status after SIGTERM (-1 when a signal ended it).
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the process as collected, so the destructor does not stop it twice. A kill() with pid
    // -1 would signal every process the user may signal, so stop() must not be called without a
    // running bridge.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Adds no token or origin of its own, which lets a test leave out or falsify either one.
  test::HttpReply post_invoke(const json& call, const std::vector<std::pair<std::string, std::string>>& headers) {
    return test::http_request(port_, "POST", "/invoke", headers, call.dump());
  }

  // A call as the page makes it; the final NDJSON line as sent.
  std::string invoke_line(const json& call) {
    const auto reply = post_invoke(call, {{"X-Norvix-Token", token_}, {"Origin", origin_}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::istringstream lines(reply.body);
    std::string last;
    for (std::string line; std::getline(lines, line);) {
      // Keeps the last non-empty line, so earlier lines of the reply and a trailing blank one are
      // passed over. An empty reply gives an empty string, which the JSON parser then rejects.
      if (!line.empty()) last = line;
    }
    return last;
  }
  // Parsing into `json` sorts object members by name. Tests that check member order must parse
  // invoke_line() themselves.
  json invoke(const json& call) { return json::parse(invoke_line(call)); }

  test::VesmHome home_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string url_, token_, origin_;
};

TEST_F(DevBridge, PageStartsAndForeignCallsRunNothing) {
  start();
  // Written to the tools folder, not the temporary home, so the picture remains after the test.
  const fs::path screenshot = fs::path(std::getenv("NORVIX_TEST_TOOLS_DIR")) / "dev_bridge_page.png";
  const auto run = test::run_program(node_program(), {"node", NORVIX_TEST_SOURCE_DIR "/frontend/e2e/dev_bridge.mjs",
                                                      url_, token_, screenshot.string()});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(stop(), 0);
}

TEST_F(DevBridge, RefusedRequestsRunNothing) {
  start();
  // A valid call with a visible effect: had any refused request run, the port would now be 4321,
  // which the status query at the end would show.
  const json configure{{"cmd", "set_openai_local_server_config"},
                       {"args", {{"payload", {{"bindHost", "127.0.0.1"}, {"port", 4321}}}}}};
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"no token", {{"Origin", origin_}}, 401},
      {"wrong token", {{"X-Norvix-Token", token_ + "0"}, {"Origin", origin_}}, 401},
      {"token of another length", {{"X-Norvix-Token", token_.substr(1)}, {"Origin", origin_}}, 401},
      {"no origin", {{"X-Norvix-Token", token_}}, 403},
      {"foreign origin", {{"X-Norvix-Token", token_}, {"Origin", "http://evil.example"}}, 403},
      {"same host by another name", {{"X-Norvix-Token", token_}, {"Origin", "http://localhost:" + std::to_string(port_)}}, 403},
      {"a same-origin mark on a POST", {{"X-Norvix-Token", token_}, {"Sec-Fetch-Site", "same-origin"}}, 403},
  };
  // The 401 cases carry the right origin and the 403 cases the right token, so each status points
  // to one check. Sec-Fetch-Site does not stand in for Origin on a POST.
  for (const auto& c : cases) EXPECT_EQ(post_invoke(configure, c.headers).status, c.status) << c.name;
  const auto events = test::http_request(port_, "GET", "/events", {{"X-Norvix-Token", token_}});
  EXPECT_EQ(events.status, 403) << "a GET without origin or same-origin mark";

  // The bridge must still serve a proper call after the refusals, and its answer proves that the
  // port was not changed.
  const json status = invoke({{"cmd", "get_openai_local_server_status"}, {"args", json::object()}});
  ASSERT_EQ(status.at("ok"), true) << status;
  EXPECT_NE(status.at("value").at("port"), 4321) << "a refused call changed the settings";
  EXPECT_EQ(stop(), 0);
}

TEST_F(DevBridge, CallsAreCheckedAndAnsweredInTheirOwnForm) {
  start();
  const struct {
    json call;
    bool ok;
    // Compared only when `ok` is true. For a failed call the value must instead be a text that
    // contains the command's name, so the nullptr in those cases is just a filler.
    json value;
  } cases[] = {
      {{{"cmd", "greet"}, {"args", {{"name", "试用 \"</script>\"\n"}}}}, true, "Hello, 试用 \"</script>\"\n! 欢迎使用 Norvix。"},
      {{{"cmd", "plugin:app|version"}}, true, "1.0.6"},
      {{{"cmd", "load_modle"}, {"args", json::object()}}, false, nullptr},
      {{{"cmd", "plugin:window|set_title"}, {"args", {{"title", "x"}}}}, false, nullptr},
      {{{"cmd", "get_chat_session"}, {"args", json::object()}}, false, nullptr},
  };
  for (const auto& c : cases) {
    const json answer = invoke(c.call);
    EXPECT_EQ(answer.at("ok"), c.ok) << c.call << " → " << answer;
    if (c.ok) {
      EXPECT_EQ(answer.at("value"), c.value) << c.call;
    } else {
      ASSERT_TRUE(answer.at("value").is_string()) << answer;
      EXPECT_NE(answer.at("value").get<std::string>().find(c.call.at("cmd").get<std::string>()), std::string::npos)
          << answer;
    }
  }
  EXPECT_EQ(stop(), 0);
}

// Records reach the page with their members in declared order.
TEST_F(DevBridge, RecordsKeepTheirMemberOrder) {
  start();
  // ordered_json keeps members as they were sent; plain json would sort them and hide a wrong
  // order.
  const auto answer = nlohmann::ordered_json::parse(invoke_line({{"cmd", "get_batch_stats"}, {"args", json::object()}}));
  EXPECT_EQ(test::member_names(answer), (std::vector<std::string>{"ok", "value"}));
  EXPECT_EQ(test::member_names(answer.at("value")),
            (std::vector<std::string>{"total_requests", "successful_requests", "failed_requests", "total_duration_ms",
                                      "avg_latency_ms", "throughput_tokens_per_sec"}));
  const auto mirrors = nlohmann::ordered_json::parse(invoke_line({{"cmd", "get_mirrors"}, {"args", json::object()}}));
  // Stops the test on an empty list, since at(0) below would throw.
  ASSERT_FALSE(mirrors.at("value").empty()) << mirrors;
  EXPECT_EQ(test::member_names(mirrors.at("value").at(0)),
            (std::vector<std::string>{"name", "base_url", "priority", "enabled", "location", "location_code"}));
  EXPECT_EQ(stop(), 0);
}

TEST_F(DevBridge, FolderChooserAnswersTheNamedFolderOrCancels) {
  const test::TempDir folder;
  const struct {
    bool named;
    json expected;
  } cases[] = {{true, folder.path().string()}, {false, nullptr}};
  // Each case runs its own process because the folder is fixed by the command line. stop() has to
  // finish before the next start(), as the fixture tracks a single pid.
  for (const auto& c : cases) {
    if (c.named) {
      start({"--pick-folder", folder.path().string()});
    } else {
      start();
    }
    const json answer = invoke({{"cmd", "pick_models_library_folder"}, {"args", json::object()}});
    // Cancelling is a successful call with a null value, not an error.
    EXPECT_EQ(answer, json({{"ok", true}, {"value", c.expected}}));
    EXPECT_EQ(stop(), 0);
  }
}

TEST(DevBridgeCatalogue, NamesEveryCommandThePermissionTableAllows) {
  const auto run = test::run_program(dev_bridge_program(), {"dev_bridge", "--print-catalogue"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json catalogue = json::parse(run.out);
  std::set<std::string> printed;
  for (const auto& command : catalogue) {
    printed.insert(command.at("name").get<std::string>());
    EXPECT_TRUE(command.at("sync").is_boolean()) << command;
    EXPECT_TRUE(command.at("args").is_array()) << command;
  }
  std::set<std::string> allowed;
  for (const auto key : shell::allowed_command_keys()) {
    // Plugin commands are in the permission table but are left out of the comparison, so the
    // catalogue must not list them.
    if (!key.starts_with("plugin:")) allowed.emplace(key);
  }
  EXPECT_EQ(printed, allowed);
  // The set merges repeated names, so equal sizes show that no command is printed twice.
  EXPECT_EQ(catalogue.size(), printed.size());
}

}  // namespace
}  // namespace norvix
