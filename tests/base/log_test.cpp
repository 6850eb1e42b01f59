#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/log_filter.h"
#include "base/log_setup.h"
#include "base/log_writer.h"
#include "support/eventually.h"
#include "support/resource_limits.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "test_locations.h"

namespace norvix::log {
namespace {

using test::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(LogFilter, DirectivesMatchByLongestTargetPrefix) {
  struct Case {
    std::string_view directives;
    Level level;
    std::string_view target;
    bool passes;
  };
  const std::string_view kDefault = kDefaultFilterDirective;
  const Case cases[] = {
      {kDefault, Level::Info, "tarvel::inference_limits", true},
      {kDefault, Level::Debug, "tarvel::inference_limits", false},
      {kDefault, Level::Info, "session_chat", true},
      {kDefault, Level::Info, "api_key_audit", true},
      {kDefault, Level::Info, "vesm", false},  // not listed: warnings and errors only
      {kDefault, Level::Warn, "vesm", true},
      {kDefault, Level::Info, "usage_analytics", false},
      {kDefault, Level::Error, "inference_recovery", true},
      {"tarvel=debug,tarvel::server=error", Level::Debug, "tarvel::engine", true},
      {"tarvel=debug,tarvel::server=error", Level::Warn, "tarvel::server::router", false},
      {"tarvel=debug,tarvel::server=error", Level::Error, "other", false},  // no bare level: off
      {"a=info,a=error", Level::Warn, "a", false},                          // the later piece wins
      {"model_load", Level::Trace, "model_load", true},                     // bare target: every level
      {"debug", Level::Debug, "anything", true},
      {"info,vesm=off", Level::Error, "vesm", false},
      {" vesm = INFO , warn ", Level::Info, "vesm", true},
  };
  for (const Case& c : cases) {
    auto filter = LogFilter::parse(c.directives);
    ASSERT_TRUE(filter) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes) << c.directives << " / " << c.target;
  }
}

TEST(LogFilter, RejectsMalformedDirectivesAndFallsBackToDefault) {
  for (std::string_view bad : {"tarvel=loud", "=info", "tarvel=info,a b", "x=", "a=info=debug"}) {
    EXPECT_FALSE(LogFilter::parse(bad)) << bad;
  }
  test::ScopedEnv env;
  env.set(std::string(kFilterEnvVar), "vesm=loud");
  EXPECT_TRUE(LogFilter::from_env().enabled(Level::Info, "app_startup"));
  EXPECT_FALSE(LogFilter::from_env().enabled(Level::Info, "vesm"));
  env.set(std::string(kFilterEnvVar), "vesm=debug");
  EXPECT_TRUE(LogFilter::from_env().enabled(Level::Debug, "vesm"));
  EXPECT_FALSE(LogFilter::from_env().enabled(Level::Info, "app_startup"));
}

// Installs file logging (no console) into a temporary directory for one test.
class FileLog : public ::testing::Test {
 protected:
  void install(std::string_view directives = "trace", std::size_t capacity = kLogQueueCapacity) {
    LogOutput out;
    out.filter = *LogFilter::parse(directives);
    out.console = nullptr;
    out.file = path_;
    out.queue_capacity = capacity;
    auto guard = install_logging(std::move(out));
    ASSERT_TRUE(guard);
    guard_ = std::move(*guard);
  }
  // Releases the guard, which writes out the queue, and answers the file's lines.
  std::vector<std::string> finish() {
    guard_ = LogGuard();
    return lines_of(test::read_file(path_));
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "norvix.log";
  LogGuard guard_;
};

TEST_F(FileLog, WritesOneJsonObjectPerLineInFixedKeyOrder) {
  install();
  info("app_startup", "process.gui_mode_entered",
       {{"version", "1.0.6"}, {"count", 3}, {"neg", -2}, {"ratio", 0.5}, {"ok", true},
        {"big", std::uint64_t{18446744073709551615ULL}}});
  const auto lines = finish();
  ASSERT_EQ(lines.size(), 1u);
  const auto j = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_TRUE(std::regex_match(j["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["target"], "app_startup");
  EXPECT_EQ(j["fields"].dump(),
            R"({"message":"process.gui_mode_entered","version":"1.0.6","count":3,"neg":-2,)"
            R"("ratio":0.5,"ok":true,"big":18446744073709551615})");
}

TEST_F(FileLog, EscapesTextAndKeepsNumberKinds) {
  install();
  const std::string nasty = "quote\" back\\ nl\n tab\t ctl\x01 del\x7f 中文";
  info("t", nasty, {{"k\"ey", nasty}, {"whole", 2.0}, {"nan", NAN}, {"min", INT64_MIN}});
  const auto lines = finish();
  ASSERT_EQ(lines.size(), 1u);
  const auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["fields"]["message"], nasty);
  EXPECT_EQ(j["fields"]["k\"ey"], nasty);
  EXPECT_TRUE(j["fields"]["whole"].is_number_float());
  EXPECT_EQ(j["fields"]["whole"], 2.0);
  EXPECT_TRUE(j["fields"]["nan"].is_null());
  EXPECT_EQ(j["fields"]["min"], INT64_MIN);
}

TEST_F(FileLog, SpansAppearInnermostAndOutermostFirst) {
  install();
  {
    SpanGuard outer(Level::Debug, "tarvel::server", "http_request", {{"request_id", "r1"}});
    SpanGuard inner(Level::Debug, "tarvel::server", "handler");
    info("tarvel::server", "inside");
  }
  info("tarvel::server", "outside");
  const auto lines = finish();
  ASSERT_EQ(lines.size(), 2u);
  const auto in = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(in["span"].dump(), R"({"name":"handler"})");
  EXPECT_EQ(in["spans"].dump(), R"([{"name":"http_request","request_id":"r1"},{"name":"handler"}])");
  const auto out = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_FALSE(out.contains("span"));
  EXPECT_FALSE(out.contains("spans"));
}

TEST_F(FileLog, FiltersEventsAndSurvivesInvalidUtf8) {
  install("warn");
  info("vesm", "dropped by the filter");
  warn("vesm", std::string("bad \xC3\x28 byte"), {{"k", std::string("\xFF")}});
  const auto lines = finish();
  ASSERT_EQ(lines.size(), 1u);
  const auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["fields"]["message"], "bad \xEF\xBF\xBD( byte");
  EXPECT_EQ(j["fields"]["k"], "\xEF\xBF\xBD");
}

TEST_F(FileLog, LinesFromManyThreadsStayWhole) {
  install();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        info("tarvel::load", "tick", {{"thread", t}, {"i", i}, {"pad", std::string(200, 'x')}});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(dropped_file_lines(), 0u);
  const auto lines = finish();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> per_thread(kThreads, 0);
  for (const auto& line : lines) {
    const auto j = nlohmann::json::parse(line);  // throws on a torn line
    ++per_thread.at(j["fields"]["thread"].get<int>());
  }
  for (int n : per_thread) EXPECT_EQ(n, kPerThread);
}

TEST_F(FileLog, MacrosSkipBuildingFilteredEvents) {
  install("info");
  int built = 0;
  auto expensive = [&] {
    ++built;
    return std::string("value");
  };
  NVX_LOG_DEBUG("tarvel", expensive(), {{"k", expensive()}});
  NVX_LOG_INFO("tarvel", expensive(), {{"k", expensive()}});
  EXPECT_EQ(built, 2);
  EXPECT_EQ(finish().size(), 1u);
}

TEST(LogInstall, NothingIsWrittenAfterTheGuardIsReleased) {
  TempDir dir;
  {
    LogOutput out;
    out.filter = *LogFilter::parse("trace");
    out.console = nullptr;
    out.file = dir / "a.log";
    auto guard = install_logging(std::move(out));
    ASSERT_TRUE(guard);
  }
  EXPECT_FALSE(enabled(Level::Error, "any"));
  error("any", "after release");
  EXPECT_EQ(test::read_file(dir / "a.log"), "");
}

TEST(LogInstall, UnopenableFileFailsWithTheReason) {
  TempDir dir;
  LogOutput out;
  out.console = nullptr;
  out.file = dir / "missing-dir" / "x.log";
  std::string error;
  EXPECT_FALSE(install_logging(std::move(out), &error));
  EXPECT_NE(error, "");
}

TEST(LogConsole, HumanReadableLineWithAndWithoutColour) {
  for (bool color : {false, true}) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
      LogOutput out;
      out.filter = *LogFilter::parse("info");
      out.console = f;
      out.color = color;
      auto guard = install_logging(std::move(out));
      ASSERT_TRUE(guard);
      warn("vesm", "启动CLI模式", {{"n", 7}});
    }
    std::rewind(f);
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fclose(f);
    if (color) {
      EXPECT_NE(text.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
      EXPECT_NE(text.find(" WARN vesm: 启动CLI模式 n=7\n"), std::string::npos) << text;
    }
  }
}

// The capacity bounds every line the writer holds: those queued and those it
// has taken for the sink and not yet written. With the sink stalled on the
// first line of what it took, exactly `capacity` lines are accepted; the rest
// are dropped and counted, and what was accepted is written in order.
TEST(BackgroundWriter, AStalledWriterHoldsAtMostItsCapacity) {
  for (const std::size_t capacity : {std::size_t{4}, std::size_t{1000}}) {
    SCOPED_TRACE(capacity);
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    std::vector<std::string> written;
    std::size_t accepted = 0;
    std::size_t pushed = 0;
    std::uint64_t dropped = 0;
    {
      BackgroundWriter writer(
          [&](std::string_view line) {
            std::unique_lock lock(mu);
            written.emplace_back(line);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            return true;
          },
          capacity);
      auto push = [&] { accepted += writer.push("line " + std::to_string(pushed++)) ? 1 : 0; };
      // Until the writer has taken lines and is stuck inside the sink.
      for (;;) {
        {
          std::unique_lock lock(mu);
          if (cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return entered; })) break;
        }
        push();
      }
      for (std::size_t i = 0; i < 2 * capacity; ++i) push();
      EXPECT_EQ(accepted, capacity);
      dropped = writer.dropped();
      EXPECT_EQ(dropped, pushed - accepted);
      {
        std::lock_guard lock(mu);
        release = true;
      }
      cv.notify_all();
    }  // destruction writes the accepted lines before joining
    ASSERT_EQ(written.size(), accepted);
    std::size_t last = 0;
    for (std::size_t i = 0; i < written.size(); ++i) {
      const std::size_t n = std::stoul(written[i].substr(5));
      if (i > 0) {
        EXPECT_GT(n, last) << "out of order at " << i;
      }
      last = n;
    }
  }
}

// Another process holding the log folder's lock holds up neither the writer
// nor its stop: lines pushed meanwhile are kept and written once the lock
// comes, and a stop while it is still held ends after one bounded wait,
// counting the lines it could not write.
TEST(LogFolderLock, LinesWaitForTheLockAndAStopDoesNot) {
  TempDir dir;
  const auto log_path = dir / "norvix.log";
  std::string error;
  auto sink = rotating_file_sink(log_path, kLogFileMaxBytes, &error);
  ASSERT_TRUE(sink) << error;
  const int other = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // another holder
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  auto writer = std::make_unique<BackgroundWriter>(*sink);
  ASSERT_TRUE(writer->push("one\n"));
  ASSERT_TRUE(writer->push("two\n"));
  // Long enough for the writer to have given up on the lock more than once.
  std::this_thread::sleep_for(3 * kLogFolderLockWait);
  EXPECT_EQ(test::read_file(log_path), "");
  ::flock(other, LOCK_UN);
  EXPECT_TRUE(test::eventually([&] { return test::read_file(log_path) == "one\ntwo\n"; }))
      << test::read_file(log_path);
  EXPECT_EQ(writer->dropped(), 0u);

  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  ASSERT_TRUE(writer->push("three\n"));
  std::atomic<bool> stopped = false;
  std::thread stop([&] {
    writer.reset();
    stopped = true;
  });
  EXPECT_TRUE(test::eventually([&] { return stopped.load(); }, std::chrono::seconds(30)))
      << "the stop waited for the folder lock";
  ::flock(other, LOCK_UN);
  stop.join();
  ::close(other);
  EXPECT_EQ(test::read_file(log_path), "one\ntwo\n");
}

// Two processes append to one log with a small bound at the same time, as
// two desktop cores on one state folder do, through many rotations, and stop
// together. Rotation follows the file's real size and one rename at a time,
// so the current file and the one kept history file stay within the bound,
// and each writer's lines that remain are its newest ones without a gap:
// nothing was written into a file that a later rotation threw away.
TEST(LogRotation, TwoProcessesShareOneLogWithoutLosingLines) {
  constexpr std::uint64_t kBound = 64 * 1024;
  constexpr std::size_t kLineBytes = 100;  // the tool's line length
  TempDir dir;
  const auto log_path = dir / "norvix.log";
  std::ofstream(dir / "go").put('\n');
  const int barrier = ::open((dir / "go").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(barrier, 0);
  ASSERT_EQ(::flock(barrier, LOCK_EX), 0);
  const std::string tool = std::string(NORVIX_TEST_TOOLS_DIR) + "/log_rotation_writer";
  const std::vector<std::string> tags = {"A", "B"};
  std::vector<pid_t> writers;
  for (const auto& tag : tags) {
    const auto started =
        test::start_program(tool, {tool, log_path.string(), std::to_string(kBound), tag, dir.path().string()});
    EXPECT_EQ(started.first_line, "ready");
    writers.push_back(started.pid);
  }
  ::flock(barrier, LOCK_UN);  // both go at once
  ::close(barrier);
  // Both are writing (past many rotations) before they are told to stop.
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(dir / "A.started") && std::filesystem::exists(dir / "B.started"); },
                               std::chrono::seconds(120)));
  std::ofstream(dir / "stop").put('\n');
  for (const pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  const std::string kept = test::read_file(log_path.string() + ".1");
  const std::string current = test::read_file(log_path);
  EXPECT_LE(current.size(), kBound);
  EXPECT_LE(kept.size(), kBound);
  EXPECT_GT(kept.size(), kBound - kLineBytes);  // the history file was full when it was set aside
  std::map<std::string, std::set<int>> seen;
  for (const auto& line : lines_of(kept + current)) {
    ASSERT_EQ(line.size(), kLineBytes - 1) << line;
    const auto space = line.find(' ');
    const auto index_end = line.find(' ', space + 1);
    ASSERT_NE(index_end, std::string::npos) << line;
    EXPECT_TRUE(seen[line.substr(0, space)].insert(std::stoi(line.substr(space + 1, index_end - space - 1))).second)
        << "twice: " << line;
  }
  for (const auto& tag : tags) {
    SCOPED_TRACE("writer " + tag);
    const int written = std::stoi(test::read_file(dir / (tag + ".count")));
    const auto& indices = seen[tag];
    // They stopped within a few lines of each other: both have lines in the
    // kept files, and from a writer's oldest remaining line on nothing is missing.
    ASSERT_FALSE(indices.empty());
    EXPECT_EQ(*indices.rbegin(), written - 1);
    EXPECT_EQ(static_cast<int>(indices.size()), written - *indices.begin());
  }
}

// A file-size limit below the size bound: the line that would cross it starts
// the next file instead of being cut, so the set-aside file ends in whole
// lines and the line is kept whole in the new one.
TEST(LogRotation, FileSizeLimitNeverLeavesHalfALine) {
  TempDir dir;
  const auto log_path = dir / "norvix.log";
  const std::string old_lines = "{\"old\":1}\n{\"old\":2}\n{\"old\":3}\n";
  std::ofstream(log_path) << old_lines;
  const std::string line = "{\"fields\":{\"message\":\"" + std::string(40, 'n') + "\"}}\n";
  {
    // Room for the line in a fresh file, not after the old lines.
    const std::size_t room = line.size() + 10;
    ASSERT_GT(old_lines.size() + line.size(), room);
    test::FileSizeLimit limit(room);
    std::string error;
    auto sink = rotating_file_sink(log_path, kLogFileMaxBytes, &error);
    ASSERT_TRUE(sink) << error;
    (*sink)(line);
  }
  EXPECT_EQ(test::read_file(log_path.string() + ".1"), old_lines);
  EXPECT_EQ(test::read_file(log_path), line);
}

}  // namespace
}  // namespace norvix::log
