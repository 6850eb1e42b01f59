// The business cache on disk: safe domains, stable keys (pinned against an
// independent computation), expiry, the switch, purge, the size cap and
// eviction order, atomic entry writes under SIGKILL, and the maintenance task.
#include "cache/l3_cache.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <thread>

#include "base/log_filter.h"
#include "base/log_setup.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. spawn_churn passes it on so that the churn tool
// gets this process's environment.
extern char** environ;

namespace norvix {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Each test has its own folder and a clock that is a plain member. A test moves time by changing
// now, and looks at the files beside the cache object to see what a call did on disk.
class L3Cache : public ::testing::Test {
 protected:
  // The switch is global to the process, so a test that leaves it off would turn lookups in later
  // tests into misses.
  void TearDown() override { set_l3_enabled(true); }

  DiskBusinessCache cache() {
    // The clock callback captures this rather than the value, so a cache made earlier sees later
    // changes of now. Such a cache must not be used after the fixture is gone.
    return DiskBusinessCache([d = dir()] { return d; }, [this] { return now; });
  }
  fs::path dir() const { return tmp.path() / "l3_business"; }
  // A missing folder gives an empty list, since the error is swallowed. The names are sorted
  // because directory order is unspecified.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Reads the file directly, because get would rewrite it on a hit and change last_access_ms.
  L3BusinessCacheEntry entry_on_disk(std::string_view domain, const nlohmann::json& key) const {
    return parse_l3_entry(read_file(l3_entry_path(dir(), domain, key))).value();
  }

  TempDir tmp;
  std::uint64_t now = wall_clock_ms();
};

TEST_F(L3Cache, SafeDomainsKeepEveryPathInsideTheFolder) {
  struct Case {
    std::string domain;
    std::string safe;
  };
  // Names are trimmed and lowered, then each character that is not kept becomes one underscore,
  // counted by character and not by byte: the three Chinese characters take nine UTF-8 bytes and
  // give three underscores. A name with nothing left after trimming becomes generic.
  const Case cases[] = {
      {"   ", "generic"},
      {"", "generic"},
      {" Get_Models ", "get_models"},
      {"HF-Search.Models", "hf-search_models"},
      {"../../etc/passwd", "______etc_passwd"},
      {"a/b", "a_b"},
      {"..", "__"},
      {"模型库", "___"},
      {"a\tb", "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(l3_safe_domain(c.domain), c.safe) << c.domain;

  // A dot and an underscore, or two spellings in different case, share entries.
  auto cache = this->cache();
  ASSERT_TRUE(cache.put("Trending.List", {{"k", 1}}, "v", std::chrono::seconds(60)).ok());
  EXPECT_EQ(cache.get("trending_list", {{"k", 1}}).value(), nlohmann::json("v"));
  ASSERT_TRUE(cache.put("../escape", 1, "x", std::chrono::seconds(60)).ok());
  for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_EQ(e.path(), dir()) << e.path();
  EXPECT_EQ(entry_on_disk("../escape", 1).domain, "___escape");
}

// The entry file name of each key equals SHA-256 over the safe domain and the
// key as Python writes it with sorted keys, compact separators and UTF-8 kept.
TEST_F(L3Cache, EntryNamesMatchAnIndependentDigest) {
  const char* python = std::getenv("NORVIX_TEST_PYTHON");
  ASSERT_NE(python, nullptr);
  const char* script =
      "import hashlib, json, sys\n"
      "d, k = sys.argv[1], json.loads(sys.argv[2])\n"
      "t = d + json.dumps(k, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
      "print(hashlib.sha256(t.encode('utf-8')).hexdigest())\n";
  // The same texts go to both parsers, so escapes, a number beyond 32 bits, nesting and non-ASCII
  // text must come out alike on both sides. Upper-case Z sorts before a, which a sort that ignores
  // case would get wrong.
  const std::vector<std::string> keys = {
      R"({"query": "模型 qwen", "limit": 40})",
      R"("text with \"quotes\", a \\ and a \u0001 control")",
      "123456789012",
      "-7",
      R"([3, 1, 2, "x", true, null])",
      R"({"z": {"b": [{"y": 2, "x": 1}], "a": {}}, "Z": 0, "a": [[], {}]})",
  };
  for (const auto& text : keys) {
    const auto key = nlohmann::json::parse(text);
    const auto r = test::run_program(python, {"python", "-c", script, "get_models", text});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string expected = "v1:get_models:" + r.out.substr(0, 64);
    EXPECT_EQ(l3_entry_key("get_models", key), expected) << text;
    // The path is built from the raw domain, which must be made safe before hashing to reach the
    // same name.
    EXPECT_EQ(l3_entry_path(dir(), "Get_Models", key).filename().string(), expected + ".json");
  }
}

TEST_F(L3Cache, MemberOrderDoesNotMatterArrayOrderDoes) {
  // ordered_json keeps members as written, so the dumps of a and b really differ in order before
  // they are parsed again into the sorting json type.
  const auto a = nlohmann::ordered_json::parse(R"({"b": 1, "a": {"y": [1, 2], "x": null}})");
  const auto b = nlohmann::ordered_json::parse(R"({"a": {"x": null, "y": [1, 2]}, "b": 1})");
  const auto c = nlohmann::ordered_json::parse(R"({"a": {"x": null, "y": [2, 1]}, "b": 1})");
  const nlohmann::json ja = nlohmann::json::parse(a.dump()), jb = nlohmann::json::parse(b.dump()),
                       jc = nlohmann::json::parse(c.dump());
  EXPECT_EQ(l3_entry_key("d", ja), l3_entry_key("d", jb));
  EXPECT_NE(l3_entry_key("d", ja), l3_entry_key("d", jc));
  EXPECT_EQ(l3_canonical_key_text(ja), R"({"a":{"x":null,"y":[1,2]},"b":1})");
}

TEST_F(L3Cache, TimeToLiveEdgesAndHitBookkeeping) {
  auto cache = this->cache();
  const CacheCounts before = l3_domain_counts("ttl");

  // A time to live of 0 is still written, with an expiry equal to now. It is the lookup that finds
  // the entry expired and deletes it.
  ASSERT_TRUE(cache.put("ttl", "zero", 1, std::chrono::seconds(0)).ok());
  EXPECT_TRUE(fs::exists(l3_entry_path(dir(), "ttl", "zero")));
  EXPECT_FALSE(cache.get("ttl", "zero").value().has_value());
  EXPECT_FALSE(fs::exists(l3_entry_path(dir(), "ttl", "zero")));

  // The largest number of seconds times 1000 does not fit in 64 bits, so the expiry is held at the
  // maximum instead of wrapping round.
  ASSERT_TRUE(cache.put("ttl", "forever", 2, std::chrono::seconds(std::numeric_limits<std::int64_t>::max())).ok());
  EXPECT_EQ(entry_on_disk("ttl", "forever").expires_at_ms, kU64Max);

  ASSERT_TRUE(cache.put("ttl", "minute", 3, std::chrono::seconds(60)).ok());
  const auto written = entry_on_disk("ttl", "minute");
  EXPECT_EQ(written.expires_at_ms, now + 60'000);
  // 59,999 ms after the write is the last millisecond at which the entry, good for 60,000, is
  // served.
  now += 59'999;
  EXPECT_EQ(cache.get("ttl", "minute").value(), nlohmann::json(3));
  const auto hit = entry_on_disk("ttl", "minute");
  EXPECT_EQ(hit.last_access_ms, now);
  EXPECT_EQ(hit.created_at_ms, written.created_at_ms);
  EXPECT_EQ(hit.updated_at_ms, written.updated_at_ms);
  now += 1;  // at expires_at_ms the entry is expired
  EXPECT_FALSE(cache.get("ttl", "minute").value().has_value());

  now = kU64Max - 1;
  EXPECT_EQ(cache.get("ttl", "forever").value(), nlohmann::json(2));
  const CacheCounts after = l3_domain_counts("ttl");
  // The hits are minute and forever; the misses are zero and the expired minute, so an expired
  // entry counts as a miss. Differences are compared because the counts may already hold earlier
  // lookups.
  EXPECT_EQ(after.hits - before.hits, 2u);
  EXPECT_EQ(after.misses - before.misses, 2u);
}

// A hit rewrites its entry alone: it does not list the folder (a temporary a
// killed writer left, even one of this very entry, stays until the purge
// sweeps it) and leaves no temporary of its own, whatever the folder holds.
TEST_F(L3Cache, AHitRewritesItsEntryWithoutListingTheFolder) {
  auto cache = this->cache();
  ASSERT_TRUE(cache.put("hit", "k", 1, std::chrono::seconds(600)).ok());
  const std::string entry = l3_entry_key("hit", "k") + ".json";
  const std::string pid = std::to_string(::getpid());
  const std::vector<std::string> leftovers = {entry + ".tmp-" + pid + "-1",
                                              l3_entry_key("hit", "other") + ".json.tmp-" + pid + "-2"};
  for (const auto& name : leftovers) {
    write_file(dir() / name, "{");
    fs::last_write_time(dir() / name, fs::file_time_type::clock::now() - std::chrono::hours(2));
  }
  for (int i = 0; i < 3; ++i) {
    now += 1;
    EXPECT_EQ(cache.get("hit", "k").value(), nlohmann::json(1));
  }
  EXPECT_EQ(entry_on_disk("hit", "k").last_access_ms, now);
  std::vector<std::string> expected = leftovers;
  expected.push_back(entry);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(), expected);

  // The sweep removes both temporaries, yet the result is 0: it counts entries, not temporaries.
  EXPECT_EQ(l3_purge_expired(dir(), now).value(), 0u);
  EXPECT_EQ(files(), std::vector<std::string>{entry});
}

TEST_F(L3Cache, BrokenEntriesAreMissesAndDeleted) {
  auto cache = this->cache();
  // An empty file, a cut-off one, a wrong shape, an object with members missing and a bare null.
  // Each text also serves as its own key, so each case has its own file.
  const std::vector<std::string> broken = {"", "{", "[1,2]", R"({"schema_version":1})", "null"};
  for (const auto& text : broken) {
    write_file(l3_entry_path(dir(), "broken", text), text);
    EXPECT_FALSE(cache.get("broken", text).value().has_value()) << text;
    EXPECT_FALSE(fs::exists(l3_entry_path(dir(), "broken", text))) << text;
  }
  // The eight values as an array are an entry.
  const std::string key = l3_entry_key("broken", "array");
  // The values stand in the order of the L3BusinessCacheEntry members. The third must be the
  // entry's own key, or the lookup is a miss, and the seventh is the expiry, set too far off to
  // pass.
  write_file(dir() / (key + ".json"),
             nlohmann::json::array({1, "broken", key, 1, 1, 1, kU64Max, {{"p", true}}}).dump());
  EXPECT_EQ(cache.get("broken", "array").value(), nlohmann::json({{"p", true}}));
}

// An entry answers only the query it was written for: files whose contents
// were moved round between four queries are four misses, each removed, and
// the next put is served again.
TEST_F(L3Cache, AnEntryHoldingAnotherQuerysAnswerIsAMiss) {
  auto cache = this->cache();
  const std::vector<nlohmann::json> queries = {
      {{"q", "bert"}}, {{"q", "llama"}}, {{"q", "qwen"}}, {{"q", "bert"}, {"limit", 5}}};
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    ASSERT_TRUE(cache.put("hf_search_models", queries[i], i, std::chrono::seconds(600)).ok());
    texts.push_back(read_file(l3_entry_path(dir(), "hf_search_models", queries[i])));
  }
  // The same query's entry in another domain is another key too.
  ASSERT_TRUE(cache.put("get_models", queries[0], "other domain", std::chrono::seconds(600)).ok());
  texts.push_back(read_file(l3_entry_path(dir(), "get_models", queries[0])));
  for (std::size_t i = 0; i < queries.size(); ++i) {
    // Each file gets the next one's text, and the fourth gets the entry of get_models. All of them
    // parse and none has expired, so only the identity stored inside can show that the answer is
    // not the one asked for.
    write_file(l3_entry_path(dir(), "hf_search_models", queries[i]), texts[i + 1]);
  }
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_FALSE(cache.get("hf_search_models", queries[i]).value().has_value()) << queries[i];
    EXPECT_FALSE(fs::exists(l3_entry_path(dir(), "hf_search_models", queries[i]))) << queries[i];
  }
  EXPECT_EQ(cache.get("get_models", queries[0]).value(), nlohmann::json("other domain"));
  ASSERT_TRUE(cache.put("hf_search_models", queries[2], "again", std::chrono::seconds(600)).ok());
  EXPECT_EQ(cache.get("hf_search_models", queries[2]).value(), nlohmann::json("again"));
}

TEST_F(L3Cache, SwitchedOffTouchesNothingButMaintenanceStillRuns) {
  auto cache = this->cache();
  ASSERT_TRUE(cache.put("sw", "old", 1, std::chrono::seconds(1)).ok());
  // From here get answers empty and put reports success without writing.
  set_l3_enabled(false);
  const CacheCounts before = l3_domain_counts("sw");
  EXPECT_FALSE(cache.get("sw", "old").value().has_value());
  ASSERT_TRUE(cache.put("sw", "new", 2, std::chrono::seconds(60)).ok());
  EXPECT_FALSE(fs::exists(l3_entry_path(dir(), "sw", "new")));
  EXPECT_TRUE(fs::exists(l3_entry_path(dir(), "sw", "old")));  // get did not look at it
  const CacheCounts after = l3_domain_counts("sw");
  EXPECT_EQ(after.hits, before.hits);
  EXPECT_EQ(after.misses, before.misses);

  // 1000 ms ends the one-second life of old. The purge is given the folder directly and does not
  // heed the switch, so entries still expire from a disabled cache.
  now += 1000;
  EXPECT_EQ(l3_purge_expired(dir(), now).value(), 1u);
  EXPECT_TRUE(files().empty());
}

TEST_F(L3Cache, PurgeReadsOnlyJsonEntriesAndOldTemporaryFiles) {
  auto cache = this->cache();
  ASSERT_TRUE(cache.put("p", "live", 1, std::chrono::seconds(600)).ok());
  ASSERT_TRUE(cache.put("p", "dead", 1, std::chrono::seconds(1)).ok());
  write_file(dir() / "garbage.json", "not json");
  write_file(dir() / "upper.JSON", "not json");
  write_file(dir() / "noext", "not json");
  // Temporary files of the state-file writer, and of older versions.
  const std::string old_tmp = l3_entry_key("p", "x") + ".json.1-1.tmp";
  const std::string fresh_tmp = l3_entry_key("p", "x") + ".json.1-2.tmp";
  const std::string old_writer_tmp = l3_entry_key("p", "y") + ".json.tmp-1-1";
  const std::string fresh_writer_tmp = l3_entry_key("p", "y") + ".json.tmp-1-2";
  for (const auto& name : {old_tmp, fresh_tmp, old_writer_tmp, fresh_writer_tmp}) write_file(dir() / name, "{");
  // Age is judged by the file's modification time, not by now. Eleven minutes is past the limit,
  // while a fresh temporary may belong to a writer still at work and must stay.
  for (const auto& name : {old_tmp, old_writer_tmp}) {
    fs::last_write_time(dir() / name, fs::file_time_type::clock::now() - std::chrono::minutes(11));
  }

  // The two are dead and garbage.json: an unreadable .json file is removed and counted like an
  // expired entry, while swept temporaries are not counted. The extension match respects case, so
  // upper.JSON stays.
  EXPECT_EQ(l3_purge_expired(dir(), now + 1000).value(), 2u);
  const std::vector<std::string> left = {fresh_tmp, fresh_writer_tmp, l3_entry_key("p", "live") + ".json", "noext",
                                         "upper.JSON"};
  std::vector<std::string> expected = left;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(), expected);
  EXPECT_EQ(l3_purge_expired(tmp.path() / "absent", now).value(), 0u);
}

TEST_F(L3Cache, SizeCapFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t cap;
  };
  // A value that is missing, malformed, negative or below 67108864 gives the default of 536870912,
  // which is 512 MiB. A small value is not raised to the minimum: 67108863, one below it, gives
  // the default. Blanks around a number are trimmed.
  const Case cases[] = {
      {std::nullopt, 536870912},   {"67108863", 536870912}, {" 67108864 ", 67108864},
      {"1073741824", 1073741824}, {"abc", 536870912},      {"-67108864", 536870912},
      {"", 536870912},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("VESMAR_L3_BIZ_MAX_BYTES", c.value);
    EXPECT_EQ(l3_size_cap_bytes(), c.cap) << c.value.value_or("<unset>");
  }
}

// Entry files of exact sizes: a valid entry padded with trailing blanks.
void write_sized_entry(const fs::path& path, std::uint64_t last_access, std::uint64_t size) {
  L3BusinessCacheEntry e{1, "cap", path.stem().string(), 1, 1, last_access, kU64Max, "p"};
  std::string text = l3_entry_to_text(e);
  if (size > text.size()) text.resize(size, ' ');
  write_file(path, text);
}

TEST_F(L3Cache, EvictionKeepsTheTotalAtTheCapLeastRecentFirst) {
  constexpr std::uint64_t kQuarter = 16ull * 1024 * 1024;
  ScopedEnv env;
  // Four quarters of 16 MiB make a cap of 64 MiB, the smallest the variable accepts; with a lower
  // one the default would apply and nothing here would be evicted.
  env.set("VESMAR_L3_BIZ_MAX_BYTES", std::to_string(4 * kQuarter));
  fs::create_directories(dir());
  // Listing order is not creation order; equal last accesses keep listing order.
  write_sized_entry(dir() / "v1:cap:c.json", 30, kQuarter);
  write_sized_entry(dir() / "v1:cap:a.json", 10, kQuarter);
  write_sized_entry(dir() / "v1:cap:b.json", 20, kQuarter);
  write_sized_entry(dir() / "v1:cap:d.json", 40, kQuarter);
  write_file(dir() / "big.JSON", std::string(kQuarter, 'x'));  // not an entry: not counted, never removed

  ASSERT_TRUE(l3_enforce_size_cap(dir()).ok());
  EXPECT_EQ(files().size(), 5u) << "a total equal to the cap evicts nothing";

  write_file(dir() / "v1:cap:junk.json", "not json");  // last access 0: goes first
  write_sized_entry(dir() / "v1:cap:e.json", 50, 2);
  // The total is now over by the 8 bytes of junk and the length of e. Removing junk is not enough,
  // so a, with last access 10, goes next; that frees 16 MiB and eviction stops before b.
  ASSERT_TRUE(l3_enforce_size_cap(dir()).ok());
  EXPECT_EQ(files(), (std::vector<std::string>{"big.JSON", "v1:cap:b.json", "v1:cap:c.json", "v1:cap:d.json",
                                               "v1:cap:e.json"}));
}

TEST_F(L3Cache, MaintenanceRunsAtOnceAndStopsOnRequest) {
  auto cache = this->cache();
  ASSERT_TRUE(cache.put("m", "dead", 1, std::chrono::seconds(1)).ok());
  ASSERT_TRUE(cache.put("m", "live", 1, std::chrono::seconds(600)).ok());
  // Five seconds is past the life of dead and well within that of live. The value is copied into
  // the clock, which the task reads in the background.
  const std::uint64_t later = now + 5000;
  // With an hour between passes, the one counted below can only be the pass at the start.
  auto task = std::make_unique<L3MaintenanceTask>([d = dir()] { return d; }, [later] { return later; },
                                                  std::chrono::hours(1));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (task->passes() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(task->passes(), 1u);
  task->stop();  // wakes the hour-long wait
  task.reset();
  EXPECT_EQ(files(), std::vector<std::string>{l3_entry_key("m", "live") + ".json"});
}

// A cache folder that cannot be made (a file in its place) fails every
// maintenance pass; the process says so once, not every pass.
TEST_F(L3Cache, MaintenanceThatKeepsFailingWarnsOnce) {
  write_file(dir(), "a file where the folder goes");
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  {
    // This scope ends before the console is read. Locals are destroyed in reverse order, so the
    // task goes before the guard and logging is still installed while it stops.
    log::LogOutput out;
    out.filter = *log::LogFilter::parse("warn");
    out.console = console;
    out.color = false;
    auto guard = log::install_logging(std::move(out));
    ASSERT_TRUE(guard);
    L3MaintenanceTask task([d = dir()] { return d; }, [this] { return now; }, std::chrono::milliseconds(1));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (task.passes() < 3 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(task.passes(), 3u);
  }
  std::rewind(console);
  std::string text;
  for (int c; (c = std::fgetc(console)) != EOF;) text += static_cast<char>(c);
  std::fclose(console);
  std::size_t warnings = 0;
  for (auto at = text.find("maintenance failed"); at != std::string::npos; at = text.find("maintenance failed", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << text;
}

// Starts one churn tool and returns its pid, or -1 when it cannot be started. The caller must kill
// it and wait for it, since the tool loops until killed. NORVIX_TEST_TOOLS_DIR must be set,
// because a std::string cannot be made from a null pointer.
pid_t spawn_churn(const fs::path& dir, const std::string& role, int seed) {
  const std::string tool = std::string(std::getenv("NORVIX_TEST_TOOLS_DIR")) + "/l3_cache_churn";
  std::vector<std::string> args = {tool, dir.string(), role, std::to_string(seed)};
  std::vector<char*> argv;
  // posix_spawn wants writable char pointers ended by a null one. They point into args, which must
  // not change or grow after this.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// One writer is killed at random points while two processes keep reading,
// hitting (which rewrites entries) and writing the same keys: every entry on
// disk parses, and no reader ever met a half-written file.
TEST_F(L3Cache, KilledWritersLeaveWholeEntries) {
  fs::create_directories(dir());
  const pid_t others[] = {spawn_churn(dir(), "both", 1), spawn_churn(dir(), "both", 2)};
  ASSERT_GT(others[0], 0);
  ASSERT_GT(others[1], 0);
  // The kills start once the others have stored something.
  auto entries_now = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir())) n += e.path().extension() == ".json";
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (entries_now() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(entries_now(), 0u);
  // The fixed seed repeats the same row of delays on each run; 5 to 120 ms spreads the kills over
  // different moments of a writer's life.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_ms(5, 120);
  for (int round = 0; round < 10; ++round) {
    const pid_t writer = spawn_churn(dir(), "write", 100 + round);
    ASSERT_GT(writer, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ::kill(writer, SIGKILL);
    int status = 0;
    ::waitpid(writer, &status, 0);
    // Only an end by signal counts: a tool that exited before the kill was not cut off at work.
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
  }
  for (pid_t pid : others) {
    int status = 0;
    // With WNOHANG a result of 0 means the child is still running. The tool exits with 3 at a
    // half-written entry, so its pid as the result means it has already ended.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "a reader met a broken entry";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // The spawned tools have been reaped by now, so the folder no longer changes. Temporaries cut
  // off by a kill may remain and are passed over, as only entries must be whole.
  for (const auto& e : fs::directory_iterator(dir())) {
    if (e.path().extension() == ".json") {
      EXPECT_TRUE(parse_l3_entry(read_file(e.path())).ok()) << e.path();
    }
  }
}

}  // namespace
}  // namespace norvix
