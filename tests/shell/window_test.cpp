// The real desktop window under Xvfb: a test page served from norvix://app/
// talks to a test dispatch function (tests/shell/tools/window_harness.cpp).
// The test drives the page with events written to the harness and reads the
// calls the dispatch function received and the page's reports.
#include <signal.h>
#include "test_locations.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "shell/x_display.h"
#include "support/eventually.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace norvix::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Bounds for waits on a WebKit page under sanitizers; never asserted on.
constexpr auto kPageWait = 90s;

// The tools directory is fixed at compile time, so the harness is found whatever directory the
// tests are started from.
std::string tool(const std::string& name) { return std::string(NORVIX_TEST_TOOLS_DIR) + "/" + name; }

// One harness process: the window on the test page.
class WindowSession {
 public:
  // Prepares the child's private surroundings before starting it: a fake xdg-open placed first on
  // PATH, and home and XDG directories inside `dir`. A harness that cannot be spawned throws,
  // because gtest's fatal assertions cannot be used in a constructor.
  WindowSession(const XDisplay& display, const TempDir& dir) {
    // The fake handler appends its argument count and then each argument on a line of its own, so
    // opening tel:+15551234567 adds "1" and the address. An address split at a space would show as
    // a count of 2. Any address containing fail.example makes it exit with 3, after the log has
    // been written.
    write_file(dir / "bin/xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + (dir / "xdg-open.log").string() +
                   "'\ncase \"$1\" in *fail.example*) exit 3;; esac\nexit 0\n");
    // Without the execute bit a PATH search would pass over the script and go on to the next
    // directory, where the desktop's own xdg-open may be.
    std::filesystem::permissions(dir / "bin/xdg-open", std::filesystem::perms::owner_all);
    // The inherited PATH stays behind the fake's directory for the other programs the harness may
    // need. The /usr/bin fallback also keeps a null pointer out of the string when PATH is unset.
    const std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    SpawnOptions options;
    options.program = tool("window_harness");
    options.args = {"--page", std::string(NORVIX_TEST_SOURCE_DIR) + "/tests/shell/window_page.html",
                    "--web-data", (dir / "data/webview").string(), "--web-cache", (dir / "cache/webview").string()};
    // HOME is the temporary directory itself, not a subdirectory: the folder chooser test expects
    // exactly this path as its answer.
    options.environment = display.environment({{"HOME", dir.path().string()},
                                               {"XDG_DATA_HOME", (dir / "xdg-data").string()},
                                               {"XDG_CACHE_HOME", (dir / "xdg-cache").string()},
                                               {"XDG_CONFIG_HOME", (dir / "xdg-config").string()},
                                               {"XDG_RUNTIME_DIR", dir.path().string()},
                                               {"PATH", path}});
    options.stderr_mode = StdioMode::Null;  // the harness writes its log lines to standard output
    auto started = ChildProcess::spawn(options);
    if (!started) throw std::runtime_error("window_harness: " + started.error());
    child_ = std::move(*started);
  }

  // The next line matching `want`; nullopt when the harness ends or the wait runs out.
  std::optional<json> wait_for(const std::function<bool(const json&)>& want) {
    // One deadline covers the whole wait, so a steady flow of lines that do not match cannot
    // prolong it.
    const auto end = std::chrono::steady_clock::now() + kPageWait;
    for (;;) {
      LineResult line = child_->read_line_until(end);
      if (line.outcome != IoOutcome::Ok) return std::nullopt;
      // Reading consumes the line. One that does not match is kept in lines_ but is not offered to
      // a later wait, so tests must wait for lines in the order the harness writes them.
      lines_.push_back(line.line);
      // With exceptions turned off, text that is not JSON comes back as a discarded value, which
      // is how plain log lines are told apart from messages.
      auto parsed = json::parse(line.line, nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object() && want(parsed)) return parsed;
      // A plain log line is handed to `want` wrapped as a JSON string. A line that parses but is
      // no object, such as a bare 42, matches neither branch and is passed over.
      if (parsed.is_discarded() && want(json(line.line))) return json(line.line);
    }
  }
  // Waits for the report of one step and returns the object inside "report", without the envelope.
  // Reports of other steps are consumed on the way.
  std::optional<json> report(const std::string& step) {
    auto line = wait_for([&](const json& j) { return j.contains("report") && j["report"].value("step", "") == step; });
    return line ? std::optional<json>((*line)["report"]) : std::nullopt;
  }
  std::optional<json> call(const std::string& name) {
    return wait_for([&](const json& j) { return j.value("call", "") == name; });
  }
  std::optional<std::string> log_line(const std::string& containing) {
    // The type is checked first because get<std::string>() throws on an object, and this predicate
    // is also shown the JSON messages.
    auto line = wait_for([&](const json& j) { return j.is_string() && j.get<std::string>().find(containing) != std::string::npos; });
    return line ? std::optional<std::string>(line->get<std::string>()) : std::nullopt;
  }

  // The payload's members reach the harness in the order `payload` holds them.
  void emit(const std::string& name, const nlohmann::ordered_json& payload) {
    // The protocol is one message per line. dump() without an indent writes newlines inside
    // strings as \n escapes, so the one added here is the only real line break.
    const std::string text = nlohmann::ordered_json{{"emit", name}, {"payload", payload}}.dump() + "\n";
    // A fatal assertion in a helper leaves only the helper: the test is marked failed but runs on
    // to its next wait.
    ASSERT_EQ(child_->write_all(text, 10s).outcome, IoOutcome::Ok);
  }
  // A `json` object holds its members sorted by key, so a step reaches the page in that order. A
  // payload whose member order matters has to go through emit() as ordered_json.
  void run(const json& step) { emit("run", step); }

  // SIGTERM; the exit status (LeakSanitizer findings make it non-zero).
  std::optional<int> stop() {
    ::kill(child_->pid(), SIGTERM);
    // The answer is empty when the process has not ended within 60 seconds, and also when it ended
    // without an exit code. Neither equals the 0 that TearDown expects.
    auto status = child_->wait_for(60s);
    if (!status) return std::nullopt;
    return status->code;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  // The raw lines read so far, matching or not, in the order they arrived.
  std::vector<std::string> lines_;
};

// The tests of the suite share one X server, while each test gets its own temporary directory and
// harness process. Page state, the xdg-open log and web data therefore do not carry over, but the
// display does.
class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = new XDisplay(); }
  static void TearDownTestSuite() {
    // The server is stopped after the last test, when the harness processes using the display have
    // been told to end.
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    session_ = std::make_unique<WindowSession>(*display_, dir_);
    // The page has to be up before a test drives it, since an event sent before the page listens
    // could be lost. When the report does not come, the assertion below keeps the test body from
    // running, but TearDown still stops the child.
    ready_ = session_->report("ready");
    ASSERT_TRUE(ready_) << "the test page never reported";
  }
  void TearDown() override {
    // This makes each test a check of the shutdown as well: a leak report or a hang fails it even
    // when its own expectations held.
    const auto code = session_->stop();
    EXPECT_EQ(code, std::optional<int>(0)) << "the window did not exit cleanly on SIGTERM";
  }

  // Opens the folder chooser through a page call; its X window id, or "" when
  // it never appeared.
  std::string open_chooser(const std::string& title) {
    // The page reports "pick-started" without waiting for the choice, and the answer is fetched
    // later by the "picked" step in close_chooser(). Waiting for the answer here would block, as
    // the chooser is still open.
    session_->run({{"step", "pick"}, {"title", title}});
    if (!session_->report("pick-started")) return {};
    // --sync makes xdotool wait until a window with this title exists, and the deadline bounds
    // that wait. run() then gives exit code -1, which becomes the empty id.
    const auto chooser = display_->run({"xdotool", "search", "--sync", "--name", title}, kPageWait);
    if (chooser.exit_code != 0) return {};
    // xdotool prints one id per matching window and the first is taken: "123\n456" gives "123".
    // With a single line find() returns npos and the whole text is kept.
    return chooser.out.substr(0, chooser.out.find('\n'));
  }
  // Presses `key` in the chooser; the pick call's answer.
  std::optional<json> close_chooser(const std::string& window_id, const std::string& key) {
    // Focus and key press are chained in one command, and --sync holds the key back until the
    // chooser has the focus. Otherwise the key could go to the main window.
    if (display_->run({"xdotool", "windowfocus", "--sync", window_id, "key", key}, 30s).exit_code != 0) return std::nullopt;
    session_->run({{"step", "picked"}});
    return session_->report("pick");
  }

  // Returns the fake handler's log as a flat list of counts and arguments. A log that does not
  // exist yet gives an empty list, which is the right answer while no address has been opened.
  std::vector<std::string> xdg_open_calls() {
    std::ifstream in(dir_ / "xdg-open.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static XDisplay* display_;
  // Declared before session_ so that it is destroyed after it: the harness has files in this
  // directory.
  TempDir dir_;
  std::unique_ptr<WindowSession> session_;
  std::optional<json> ready_;
};

XDisplay* WindowTest::display_ = nullptr;

// The values hold text that would change or break if arguments were pasted into script or HTML:
// quotes, backslashes, line breaks, U+2028, a closing script tag and template syntax.
TEST_F(WindowTest, ArgumentsReachTheDispatcherAndComeBackIntact) {
  const json args = {
      {"quotes", "\"double\" 'single' `back` \\\"escaped\\\""},
      {"lines", "one\ntwo\r\nthree\ttab"},
      {"unicode", "模型 größe 🙂 \u2028 end"},
      {"script", "</script><script>window.__pwned = 1</script>"},
      {"template", "${alert(1)} \\u0041 %s {{x}}"},
      {"nested", {{"list", {1, 2.5, -3, true, nullptr, "</SCRIPT>"}}, {"empty", json::object()}}},
  };
  session_->run({{"step", "echo"}, {"args", args}});
  // The dispatcher's line has to be awaited before the page's report. The call is written first,
  // and waiting for the report would consume it.
  const auto received = session_->call("echo");
  ASSERT_TRUE(received);
  // Checked at the dispatcher as well as back in the page, because damage done on the way in and
  // undone on the way out would not show in the round trip alone.
  EXPECT_EQ((*received)["args"], args);
  const auto echoed = session_->report("echo");
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)["ok"], true);
  EXPECT_EQ((*echoed)["value"], args);
}

TEST_F(WindowTest, RejectionsArriveAsTheAppErrorObjectOrTheText) {
  const std::string message = "加载失败: \"bad\"\nline";
  session_->run({{"step", "errors"}, {"message", message}});
  const auto errors = session_->report("errors");
  ASSERT_TRUE(errors);
  // An application error keeps its structure, an object with the kind as its one member, while a
  // plain text error arrives as a bare string. The message mixes Chinese, quotes and a newline so
  // that wrong escaping shows in either form.
  EXPECT_EQ((*errors)["app"], json({{"ok", false}, {"error", {{"Internal", message}}}}));
  EXPECT_EQ((*errors)["text"], json({{"ok", false}, {"error", message}}));
}

TEST_F(WindowTest, ChannelMessagesArriveInOrderBeforeTheAnswer) {
  constexpr int kCount = 200;
  session_->run({{"step", "stream"}, {"count", kCount}});
  const auto stream = session_->report("stream");
  ASSERT_TRUE(stream);
  ASSERT_EQ((*stream)["ok"], true) << stream->dump();
  const json& outcome = (*stream)["value"];
  EXPECT_EQ(outcome["value"], "streamed");
  EXPECT_EQ(outcome["channelCount"], kCount);
  // This is the number of messages the page had seen when the answer came. The total alone would
  // also be right if some messages arrived after the answer.
  EXPECT_EQ(outcome["seenAtReply"], kCount);
  // The size is asserted before the loop, since indexing a const JSON array past its end is
  // undefined behaviour.
  ASSERT_EQ(outcome["indices"].size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(outcome["indices"][i], i);
    // Message 3, for example, is {"i": 3, "text": "第3段"}. Comparing payloads as well as indices
    // catches a message delivered under another one's index.
    EXPECT_EQ(outcome["messages"][i], json({{"i", i}, {"text", "第" + std::to_string(i) + "段"}}));
  }
}

TEST_F(WindowTest, EventsReachThePageOnlyForNamesItListensTo) {
  const json payload = {{"phase", "安装"}, {"detail", "quote \" and </script>"}, {"percent", 42}};
  session_->emit("probe", payload);
  session_->emit("unheard", {{"x", 1}});
  // The request for the list is itself an event named "run", so it stands last in the list the
  // page reports. It also follows "unheard", which therefore had its chance to arrive.
  session_->run({{"step", "events"}});
  const auto events = session_->report("events");
  ASSERT_TRUE(events);
  std::vector<std::string> names;
  for (const json& event : (*events)["events"]) names.push_back(event["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"probe", "run"}));
  // This compares by value and ignores member order, which has a test of its own below.
  EXPECT_EQ((*events)["events"][0]["payload"], payload);
}

TEST_F(WindowTest, AnswersChannelMessagesAndEventsKeepTheirMemberOrder) {
  // The keys are deliberately out of alphabetical order. A stage that went through a sorting
  // `json` would deliver alpha, mike, zulu instead of zulu, alpha, mike.
  session_->emit("probe", nlohmann::ordered_json{{"zulu", 1}, {"alpha", 2}, {"mike", 3}});
  session_->run({{"step", "order"}});
  const auto order = session_->report("order");
  ASSERT_TRUE(order);
  EXPECT_EQ((*order)["answer"], json::array({"zulu", "alpha"})) << order->dump();
  EXPECT_EQ((*order)["inner"], json::array({"mike", "bravo"})) << order->dump();
  EXPECT_EQ((*order)["message"], json::array({"zulu", "alpha"})) << order->dump();
  EXPECT_EQ((*order)["event"], json::array({"zulu", "alpha", "mike"})) << order->dump();
}

TEST_F(WindowTest, ShellOperationsAnswerAndLinksOpenOnlyForWebMailAndTelephone) {
  struct Case {
    std::string cmd;
    json args;
    bool ok;
    std::string error_part;  // for a failure
  };
  // Each row is a command, its arguments, whether it succeeds, and a part of the error text if
  // not. json::object() is spelled out because empty braces would make a null. The order matters
  // below: results are matched by index, and the opened addresses are compared in table order.
  const std::vector<Case> cases = {
      {"plugin:app|version", json::object(), true, ""},
      {"plugin:app|set_app_theme", {{"theme", "light"}}, true, ""},
      {"plugin:window|set_background_color", {{"color", {250, 250, 252, 255}}}, true, ""},
      {"plugin:webview|set_webview_background_color", {{"color", {12, 14, 17, 255}}}, true, ""},
      {"plugin:window|set_background_color", {{"color", {300, 0, 0}}}, false, "invalid color"},
      {"plugin:window|start_dragging", json::object(), true, ""},
      {"plugin:window|is_maximized", json::object(), false, "not available in this build"},
      {"plugin:window|set_title", {{"value", "x"}}, false, "not allowed"},
      {"plugin:shell|open", {{"path", "file:///etc/passwd"}}, false, "only http, https, mailto and tel"},
      {"plugin:shell|open", {{"path", "javascript:alert(1)"}}, false, "only http, https, mailto and tel"},
      {"plugin:shell|open", {{"path", "/etc/passwd"}}, false, "only http, https, mailto and tel"},
      {"plugin:shell|open", {{"path", "telnet://example.com"}}, false, "only http, https, mailto and tel"},
      {"plugin:shell|open", {{"path", "https://example.com/a?b=1&c=' x"}}, true, ""},
      {"plugin:shell|open", {{"path", "MAILTO:someone@example.com"}}, true, ""},
      {"plugin:shell|open", {{"path", "tel:+15551234567"}}, true, ""},
      {"plugin:shell|open", {{"path", "http://fail.example/"}}, false, "exit status 3"},
      {"no_such_command", json::object(), false, "Command no_such_command not allowed"},
      {"declined_command", json::object(), false, "Command declined_command not found"},
  };
  json calls = json::array();
  // Each call becomes a two-element array of command and arguments, such as ["plugin:app|version",
  // {}].
  for (const Case& c : cases) calls.push_back({c.cmd, c.args});
  session_->run({{"step", "shell"}, {"calls", calls}});
  const auto shell = session_->report("shell");
  ASSERT_TRUE(shell);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json& result = (*shell)["results"][i];
    EXPECT_EQ(result["ok"], cases[i].ok) << cases[i].cmd << " " << result.dump();
    if (!cases[i].ok) {
      ASSERT_TRUE(result["error"].is_string()) << result.dump();
      // Only a fragment is required, so the wording around it may change. For the failing handler
      // the fragment shows that its exit status reaches the page.
      EXPECT_NE(result["error"].get<std::string>().find(cases[i].error_part), std::string::npos)
          << cases[i].cmd << ": " << result.dump();
    }
  }
  // Index 0 is the version row, so a row inserted above it in the table breaks this line.
  EXPECT_EQ((*shell)["results"][0]["value"], "1.0.6");
  // Each opened address reached xdg-open as its one argument; the refused ones never ran it.
  EXPECT_EQ(xdg_open_calls(),
            (std::vector<std::string>{"1", "https://example.com/a?b=1&c=' x", "1", "MAILTO:someone@example.com", "1",
                                      "tel:+15551234567", "1", "http://fail.example/"}));
}

TEST_F(WindowTest, NavigationOffTheApplicationIsRefusedForThePageAndItsFrames) {
  // Declared before the server, whose handler refers to it, so that it outlives the server. It is
  // atomic because the handler may run on another thread than the test.
  std::atomic<int> requests{0};
  LoopbackServer server([&](int) { ++requests; });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  for (const bool in_frame : {true, false}) {
    const std::string url = base + (in_frame ? "/frame" : "/top");
    session_->run({{"step", "navigate"}, {"url", url}, {"inFrame", in_frame}});
    ASSERT_TRUE(session_->report("navigate"));
    // The page's report is awaited first and the refusal second. The two waits cannot be swapped
    // freely, as each discards the lines it passes over.
    const auto line = session_->log_line("navigation off the application refused");
    ASSERT_TRUE(line) << url << ": no refusal logged";
    // The address ties the refusal to this round, /frame or /top, and not to the other one.
    EXPECT_NE(line->find(url), std::string::npos) << *line;
  }
  // The page is still the application's and still answers.
  session_->run({{"step", "where"}});
  const auto where = session_->report("where");
  ASSERT_TRUE(where);
  EXPECT_EQ((*where)["href"], "norvix://app/");
  // A refusal in the log would not prove that nothing was sent. The count shows that no request
  // reached the server for the frame or for the page.
  EXPECT_EQ(requests.load(), 0);
}

TEST_F(WindowTest, NewWindowLinksGoToTheDesktopHandlerAndStayOutOfTheWindow) {
  // The title pattern is anchored so that only a window called exactly Norvix matches, and
  // --onlyvisible waits until it can be clicked.
  const auto window = display_->run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Norvix$"}, kPageWait);
  ASSERT_EQ(window.exit_code, 0);
  const std::string id = window.out.substr(0, window.out.find('\n'));
  std::vector<std::string> opened;
  // A web link and a telephone link; each new link covers the ones before.
  for (const std::string url : {"https://fail.example/new?x=1", "tel:+15551234567"}) {
    SCOPED_TRACE(url);
    session_->run({{"step", "link"}, {"url", url}});
    ASSERT_TRUE(session_->report("link"));
    // The click is a real pointer event at 200,200 measured from the window's own corner, so it
    // lands on the link wherever the window stands on the screen.
    ASSERT_EQ(display_->run({"xdotool", "mousemove", "--window", id, "200", "200", "click", "1"}, 30s).exit_code, 0);
    if (url.starts_with("https:")) {
      // The fake handler fails for the web host: its exit status shows it ran.
      const auto failed = session_->log_line("link not opened");
      ASSERT_TRUE(failed);
      EXPECT_NE(failed->find("exit status 3"), std::string::npos) << *failed;
    }
    // The expected log grows with each round. After the second it is "1", the web address, "1",
    // the telephone address, so a link opened twice or split into arguments does not match.
    opened.insert(opened.end(), {"1", url});
    // A successful open is not awaited through a log line, so the handler's file is polled until
    // it holds the expected calls.
    EXPECT_TRUE(eventually([&] { return xdg_open_calls() == opened; }, 30s));
  }
  session_->run({{"step", "where"}});
  const auto where = session_->report("where");
  ASSERT_TRUE(where);
  EXPECT_EQ((*where)["href"], "norvix://app/");
}

TEST_F(WindowTest, CallsAreAnsweredWhileTheFolderChooserIsOpenAndEscapeAnswersNull) {
  const std::string window_id = open_chooser("Choose the models folder 42");
  ASSERT_FALSE(window_id.empty()) << "the folder chooser never appeared";
  // This echo is sent while the pick is still unanswered. A dispatcher blocked by the chooser
  // would let the wait run out.
  session_->run({{"step", "echo"}, {"args", {{"whilePicking", true}}}});
  const auto during = session_->report("echo");
  ASSERT_TRUE(during);
  EXPECT_EQ((*during)["ok"], true);
  EXPECT_EQ((*during)["value"], json({{"whilePicking", true}}));
  const auto picked = close_chooser(window_id, "Escape");
  ASSERT_TRUE(picked);
  // Cancelling is a successful call whose value is null, not an error.
  EXPECT_EQ((*picked)["ok"], true);
  EXPECT_TRUE((*picked)["value"].is_null()) << picked->dump();
}

// The chooser opens on a folder (here the home: the default library does not
// exist), not on an empty "Recent" list, so 选择 takes that folder at once.
TEST_F(WindowTest, TheFolderChooserOpensOnAFolderThatEnterChooses) {
  const std::string window_id = open_chooser("Choose the models folder 43");
  ASSERT_FALSE(window_id.empty()) << "the folder chooser never appeared";
  const auto picked = close_chooser(window_id, "Return");
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)["ok"], true);
  // The expected folder is the HOME that the session gave the harness.
  EXPECT_EQ((*picked)["value"], dir_.path().string()) << picked->dump();
}

}  // namespace
}  // namespace norvix::test
