// The desktop set-up in a temporary home with the test interpreter: what it
// logs, what it takes from the store into the process-wide settings, how it
// fails, that it serves nothing, and what stop() ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "analytics/usage_analytics.h"
#include "app/app_log_capture.h"
#include "app/gui_setup.h"
#include "auth/auth_manager.h"
#include "base/metal_pool.h"
#include "cache/l3_cache.h"
#include "downloads/control.h"
#include "downloads/download_test_util.h"
#include "downloads/manager_state.h"
#include "engine/model_load.h"
#include "engine/preheat_commands.h"
#include "inference/ipc_settings.h"
#include "inference/mlx_profile.h"
#include "inference/mlx_profile_store.h"
#include "inference/resident_worker.h"
#include "inference/upgrade_registry.h"
#include "inference/worker_exchanges.h"
#include "platform/paths.h"
#include "remote/remote_access.h"
#include "server/local_server_control.h"
#include "storage/app_store.h"
#include "support/download_fixture.h"
#include "support/mlx_fixture.h"
#include "support/run_program.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace norvix {

// Readable failures for the preference comparisons below.
void PrintTo(const MlxIpcPrefs& prefs, std::ostream* out) {
  // An absent value prints as "-", so a failed comparison shows {8, -, 0} and an unset field is
  // not mistaken for a stored zero.
  const auto one = [](const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  *out << "{" << one(prefs.kv_bits) << ", " << one(prefs.kv_group_size) << ", " << one(prefs.quantized_kv_start)
       << "}";
}

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<nlohmann::json>;

// Binds 127.0.0.1:port; the socket, or -1 when the port is taken.
int bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Address reuse lets the bind succeed while connections of a server that has just closed still
  // linger in TIME_WAIT. Without it the probe after stop() could report a port as taken that
  // nobody listens on.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // bind and listen count as one step: if either fails the descriptor is closed here, so a caller
  // that gets -1 has nothing to release.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Tests the port by really listening on it and closing again at once. The answer holds for that
// moment only, and the port is left open for the server under test.
bool port_is_free(std::uint16_t port) {
  const int fd = bind_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Keeps the order of the lines, so tests compare a whole sequence and notice an extra, missing or
// swapped message. A line without a text message makes get() throw.
std::vector<std::string> messages(const Lines& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line["fields"]["message"].get<std::string>());
  return out;
}

// The store, the log capture and the temporary home belong to one test, but the settings that
// set-up writes are process-wide and outlive it. Tests that depend on such a setting therefore set
// it first. log_ is declared after home_, so capturing ends before the home goes away.
class GuiSetup : public ::testing::Test {
 protected:
  fs::path data_dir() const { return *platform::resolve_app_data_dir(); }

  // Opens the store of the data directory the set-up will use and runs `fill`.
  void with_store(const std::function<void(AppStore&)>& fill) {
    auto store = open_app_store(data_dir());
    // An ASSERT in a helper returns from the helper alone: `fill` is skipped and the failure
    // recorded, but the calling test carries on.
    ASSERT_TRUE(store) << store.error().to_string();
    fill(**store);
  }
  static void exec(AppStore& store, const std::string& sql) {
    auto done = store.with_db([&](SqliteDb& db) { return db.exec(sql, "test"); });
    ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
  }
  // Writes the row with id 1 by a plain INSERT, so a caller that may already have a row deletes it
  // first. The text is bound rather than spliced into the SQL, which lets quotes and malformed
  // JSON reach the table unchanged.
  static void put_settings(AppStore& store, const std::string& text) {
    auto done = store.with_db([&](SqliteDb& db) -> Status<> {
      auto stmt = Statement::prepare(db, "INSERT INTO app_ui_settings (id, settings_json) VALUES (1, ?1)", "test");
      if (!stmt) return Err{std::move(stmt).error()};
      NORVIX_TRY(stmt->bind(1, std::string_view(text), "test"));
      return stmt->run("test");
    });
    ASSERT_TRUE(done) << done.error().to_string();
  }

  // The outer optional separates "no argument", which means the directory of the temporary home,
  // from a passed Result that itself holds an error. The second form lets a test play a failed
  // directory lookup.
  Result<std::unique_ptr<GuiServices>, std::string> setup(
      std::optional<Result<fs::path, std::string>> dir = std::nullopt) {
    GuiSetupOptions options{dir ? *dir : Result<fs::path, std::string>(data_dir()), {}};
    return setup_app(std::move(options));
  }

  test::VesmHome home_;
  test::AppLogCapture log_;
};

TEST_F(GuiSetup, FreshHomeRegistersEveryStateAndLogsTheStartUp) {
  auto services = setup();
  ASSERT_TRUE(services) << services.error();
  const auto states = (*services)->states();
  EXPECT_EQ(states->data_dir, data_dir());
  // Masking with perms::all leaves the nine read, write and execute bits. They must equal 0700, so
  // access for the group or for others fails the test.
  EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(states->store);
  EXPECT_EQ(states->store->data_dir(), data_dir());
  EXPECT_TRUE(states->usage && states->auth && states->local_server && states->models && states->downloads &&
              states->preheat && states->remote);
  EXPECT_EQ(states->remote->data_dir(), data_dir());
  EXPECT_EQ(states->remote->config().https_port, 8443);  // no saved file: the defaults
  EXPECT_TRUE(states->models->engines && states->models->verifier && states->models->sources &&
              states->models->schedule_retune && states->models->served_models);
  EXPECT_EQ(states->preheat->manager().usage_records_path(), data_dir() / "model_usage_records.json");
  // These two are process-wide handles, not members of the returned services. Set-up has to fill
  // them as well, since code without access to the states reads the store through them.
  EXPECT_TRUE(upgrade_store_handle());
  EXPECT_TRUE(global_app_store());
  // The empty table restores the default address; nothing listens on it.
  const auto status = states->local_server->status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.bind_host, "127.0.0.1");
  EXPECT_EQ(status.port, 1234);
  (*services)->stop();

  // Taken after stop(), so a warning or error logged while stopping fails the test too.
  const auto lines = log_.take();
  // front() is reached only when the check fails, because gtest evaluates the streamed message in
  // the failure branch. The list is then not empty.
  EXPECT_TRUE(test::AppLogCapture::problems(lines).empty()) << test::AppLogCapture::problems(lines).front();
  const auto startup = test::AppLogCapture::of_target(lines, "app_startup");
  // ASSERT rather than EXPECT: the lines below index entries 0 and 1, which exist only if the
  // sequence matched.
  ASSERT_EQ(messages(startup), (std::vector<std::string>{"app.data_dir_ready", "mlx_ipc.bundled_runtime_registered",
                                                         "mlx_ipc.runtime_init_ok"}));
  EXPECT_EQ(startup[0]["fields"]["data_dir"], data_dir().string());
  EXPECT_EQ(startup[1]["fields"]["python"], test::test_python());
  EXPECT_EQ(startup[1]["fields"]["script_exists"], true);
  EXPECT_TRUE(fs::exists(startup[1]["fields"]["script"].get<std::string>()));
}

TEST_F(GuiSetup, WatchdogFollowsItsInterval) {
  struct Case {
    const char* interval;
    std::string line;
    std::optional<std::uint64_t> interval_field;
  };
  const Case cases[] = {
      {"0", "VESMAR_INFERENCE_WATCHDOG_INTERVAL_SECS=0: background watchdog disabled", std::nullopt},
      {"45", "inference recovery watchdog started", 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    // Declared inside the loop, so the variable is put back before the next case. It has to be set
    // ahead of setup(), which starts the watchdog that reads it.
    test::ScopedEnv env;
    env.set("VESMAR_INFERENCE_WATCHDOG_INTERVAL_SECS", c.interval);
    auto services = setup();
    ASSERT_TRUE(services) << services.error();
    (*services)->stop();
    const auto watchdog = test::AppLogCapture::of_target(log_.take(), "inference_recovery");
    // Exactly one line is expected, so a disabled watchdog must not also report a start, nor a
    // started one a second time.
    ASSERT_EQ(messages(watchdog), std::vector<std::string>{c.line});
    if (c.interval_field) {
      EXPECT_EQ(watchdog[0]["fields"]["interval_secs"], *c.interval_field);
    } else {
      // contains() is used because operator[] on a const json object must not be given a key that
      // is absent.
      EXPECT_FALSE(watchdog[0]["fields"].contains("interval_secs"));
    }
  }
}

// Every case starts from the same marker values, runs set-up on one stored document and reads the
// settings back. A marker that survives shows the setting was left alone; any other value shows
// set-up wrote it.
TEST_F(GuiSetup, SavedSettingsReachTheProcessSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // none: no row
    std::optional<MlxIpcPrefs> prefs;     // none: left as it was
    double fraction;
    bool resident;
    std::string mirror;
    bool l3;
    bool warned;
  };
  // No case stores a 9, so finding 9s afterwards can only mean the preferences were not touched.
  const MlxIpcPrefs before{9, 9, 9};
  // All three fields empty. As an expected value this means "overwritten with nothing", unlike
  // std::nullopt in the table, which means "still the 9s".
  const MlxIpcPrefs none{};
  // An mlxIpc key of whatever shape replaces the preferences, and a field that does not fit 32
  // unsigned bits becomes empty: 4294967295 is kept, while 4294967296, -1 and 2.5 are dropped. A
  // pool fraction of 0.3 is raised to 0.5. The cache turns on for a non-empty document unless
  // l3_enabled is the boolean false, so the number 0 leaves it on. An empty document and one that
  // does not parse change nothing.
  const Case cases[] = {
      {"no row", std::nullopt, std::nullopt, 0.77, true, "Before", false, false},
      {"empty document", "{}", std::nullopt, 0.77, true, "Before", false, false},
      {"empty mlxIpc", R"({"mlxIpc": {}})", none, 0.77, true, "Before", true, false},
      {"mlxIpc values", R"({"mlxIpc": {"kvBits": 8, "kvGroupSize": 64, "quantizedKvStart": 4294967295}})",
       MlxIpcPrefs{8, 64, 4294967295u}, 0.77, true, "Before", true, false},
      {"mlxIpc out of range", R"({"mlxIpc": {"kvBits": 4294967296, "kvGroupSize": -1, "quantizedKvStart": 2.5}})",
       none, 0.77, true, "Before", true, false},
      {"mlxIpc not an object", R"({"mlxIpc": [8, 64]})", none, 0.77, true, "Before", true, false},
      {"pool fraction clamped", R"({"mlxMetalMemoryPoolFraction": 0.3})", std::nullopt, 0.5, true, "Before", true,
       false},
      {"pool fraction and resident switch", R"({"mlxMetalMemoryPoolFraction": 0.7, "mlxResidentWorker": false})",
       std::nullopt, 0.7, false, "Before", true, false},
      {"wrong types", R"({"mlxMetalMemoryPoolFraction": "0.6", "mlxResidentWorker": "off", "download": []})",
       std::nullopt, 0.77, true, "Before", true, false},
      {"mirror", R"({"download": {"preferredMirror": "ModelScope"}})", std::nullopt, 0.77, true, "ModelScope", true,
       false},
      {"mirror, older key", R"({"download": {"preferred_mirror": "ModelScope"}})", std::nullopt, 0.77, true,
       "ModelScope", true, false},
      {"mirror, both keys", R"({"download": {"preferredMirror": "HF-Official", "preferred_mirror": "ModelScope"}})",
       std::nullopt, 0.77, true, "HF-Official", true, false},
      {"cache switched off", R"({"cache": {"l3_enabled": false}})", std::nullopt, 0.77, true, "Before", false, false},
      {"cache switch not a boolean", R"({"cache": {"l3_enabled": 0}})", std::nullopt, 0.77, true, "Before", true,
       false},
      {"not JSON", R"({"mlxIpc": {"kvBits": 8})", std::nullopt, 0.77, true, "Before", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_store([&](AppStore& store) {
      // The cases share one home, so the row of the previous case has to go before the next is
      // inserted, and "no row" needs an empty table.
      exec(store, "DELETE FROM app_ui_settings");
      if (c.settings) put_settings(store, *c.settings);
    });
    // The previous case's set-up may have changed any of these, so all five are reset each time.
    // The cache starts off and the resident switch on, the opposite of what some cases expect,
    // which makes a change visible.
    store_mlx_ipc_prefs(before);
    set_metal_memory_pool_fraction(0.77);
    set_resident_worker_switch(true);
    set_hub_mirror_preference("Before");
    set_l3_enabled(false);
    (void)log_.take();

    auto services = setup();
    ASSERT_TRUE(services) << services.error();
    (*services)->stop();

    EXPECT_EQ(read_global_mlx_ipc_prefs(), c.prefs.value_or(before));
    EXPECT_DOUBLE_EQ(metal_memory_pool_fraction(), c.fraction);
    EXPECT_EQ(resident_worker_enabled(), c.resident);
    EXPECT_EQ(current_mirror_name(), c.mirror);
    EXPECT_EQ(l3_enabled(), c.l3);
    const auto problems = test::AppLogCapture::problems(log_.take());
    if (c.warned) {
      ASSERT_EQ(problems.size(), 1u);
      // rfind with position 0 equal to 0 is a prefix test. The parser's own message follows the
      // prefix and is deliberately not pinned.
      EXPECT_EQ(problems[0].rfind("WARN 从 SQLite 加载应用 UI 设置失败（将依赖前端/localStorage 同步）: "
                                  "parse app_ui_settings json: ",
                                  0),
                0u)
          << problems[0];
    } else {
      EXPECT_TRUE(problems.empty()) << problems.front();
    }
  }
  // These values would otherwise stay for later tests in the same process.
  set_metal_memory_pool_fraction(kDefaultMetalMemoryPoolFraction);
  set_hub_mirror_preference(std::nullopt);
  set_l3_enabled(true);
}

TEST_F(GuiSetup, ProfileCacheIsReplacedByTheReadableRows) {
  with_store([](AppStore& store) {
    // Both upserts succeed, including the one whose kvBits is a string: the mismatch matters only
    // when set-up reads the rows back.
    ASSERT_TRUE(upsert_mlx_model_profile(store, "org/good", R"({"kvBits": 8, "maxKvSize": 4096})"));
    ASSERT_TRUE(upsert_mlx_model_profile(store, "org/broken", R"({"kvBits": "eight"})"));
  });
  // Put in the cache but never in the store. Its absence afterwards shows that set-up replaces the
  // cache instead of merging rows into it.
  MlxModelProfileStored stale;
  stale.kv_bits = 4;
  cache_mlx_model_profile("org/stale", stale);

  auto services = setup();
  ASSERT_TRUE(services) << services.error();
  (*services)->stop();

  // Equality covers the whole profile, so the fields not set here must have stayed at their
  // defaults after loading.
  MlxModelProfileStored good;
  good.kv_bits = 8;
  good.max_kv_size = 4096;
  EXPECT_EQ(lookup_cached_mlx_profile("org/good"), good);
  EXPECT_EQ(lookup_cached_mlx_profile("org/broken"), std::nullopt);
  EXPECT_EQ(lookup_cached_mlx_profile("org/stale"), std::nullopt);
}

TEST_F(GuiSetup, DataDirectoryFailures) {
  test::TempDir scratch;
  test::write_file(scratch / "plain-file", "not a folder");
  test::ScopedEnv env;
  // The fallback directory is made under the system's temporary folder, so pointing TMPDIR at the
  // scratch folder keeps it inside this test.
  env.set("TMPDIR", scratch.path().string());

  // A file where the data directory should be: set-up fails with the store's text.
  auto failed = setup(Result<fs::path, std::string>(scratch / "plain-file"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("打开应用数据库失败: ", 0), 0u) << failed.error();
  auto lines = log_.take();
  auto vesm = messages(test::AppLogCapture::of_target(lines, "vesm"));
  // Two lines, in this order: failing to create the directory is logged but does not end set-up,
  // and opening the store then does. The second line is the same text the caller receives.
  ASSERT_EQ(vesm.size(), 2u);
  EXPECT_EQ(vesm[0].rfind("创建数据目录失败: ", 0), 0u) << vesm[0];
  EXPECT_EQ(vesm[1], failed.error());

  // No data directory at all: the temporary fallback, and no runtime registration.
  auto fallback = setup(Result<fs::path, std::string>(Err{std::string("no home")}));
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ((*fallback)->states()->data_dir, scratch / "norvix-data");
  EXPECT_TRUE(fs::exists(scratch / "norvix-data" / kAppStoreFileName));
  (*fallback)->stop();
  lines = log_.take();
  EXPECT_EQ(messages(test::AppLogCapture::of_target(lines, "vesm")),
            std::vector<std::string>{"无法解析应用数据目录: no home，使用临时目录"});
  const auto startup = test::AppLogCapture::of_target(lines, "app_startup");
  // The start-up goes on without a data directory, but the runtime step reports a failure in place
  // of the two registration lines, and carries the original lookup error.
  ASSERT_EQ(messages(startup), (std::vector<std::string>{"app.data_dir_ready", "mlx_ipc.runtime_init_failed"}));
  EXPECT_EQ(startup[1]["level"], "WARN");
  EXPECT_EQ(startup[1]["fields"]["error"], "no home");
}

// Run in a fresh process: the first set-up registers the runtime (reporting
// its progress as window events) and fills the set-once store cells; a second
// set-up in the same process emits nothing and changes no cell.
TEST_F(GuiSetup, FreshProcessReportsBootstrapProgressAndKeepsTheFirstStore) {
  test::TempDir dirs;
  const fs::path first = dirs / "first";
  const fs::path second = dirs / "second";
  // The tool is found through NORVIX_TEST_TOOLS_DIR, which must be set for this test. The argument
  // list includes the program name as argv[0], so the two directories are arguments 1 and 2.
  const auto run = test::run_program(fs::path(std::getenv("NORVIX_TEST_TOOLS_DIR")) / "gui_setup_twice",
                                     {"gui_setup_twice", first.string(), second.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto report = nlohmann::json::parse(run.out);
  std::vector<std::string> phases;
  for (const auto& event : report["first_events"]) {
    EXPECT_EQ(event["name"], "mlx-bootstrap-progress");
    phases.push_back(event["payload"]["phase"].get<std::string>());
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"copy_requirements", "ready"}));
  EXPECT_EQ(report["first_events"].back()["payload"]["success"], true);
  EXPECT_EQ(report["second_events"], nlohmann::json::array());
  // Both cells still name the first directory, although the second set-up did open a store of its
  // own, as the file checked below shows.
  EXPECT_EQ(report["upgrade_store"], first.string());
  EXPECT_EQ(report["general_store"], first.string());
  EXPECT_TRUE(fs::exists(second / kAppStoreFileName));
}

// A set-up after a stop that left a worker exchange running (one that does
// not heed its cancellation) waits for it within a bound and then takes work
// again; when it still runs past the bound, the set-up does not start and
// says why, instead of starting a program whose every chat would be refused.
TEST_F(GuiSetup, ASetUpAfterAStopWaitsForAnExchangeOfTheStoppedRun) {
  for (const bool ends_in_time : {true, false}) {
    SCOPED_TRACE(ends_in_time ? "the exchange ends within the wait" : "the exchange outlasts the wait");
    auto first = setup();
    ASSERT_TRUE(first) << first.error();
    // The exchange is entered while the first run is still open, because stop() closes the gate to
    // new ones. Holding the lease across stop() is what leaves the count at 1.
    auto lease = enter_worker_exchange(take_work_ticket());
    ASSERT_TRUE(lease);
    (*first)->stop();
    ASSERT_TRUE(worker_exchanges_stopped());
    ASSERT_EQ(running_worker_exchanges(), 1u);
    std::thread leaves;
    if (ends_in_time) {
      leaves = std::thread([&lease] {
        // The pause must be long enough for set-up to meet the running exchange and shorter than
        // its bound, or this branch would test the other outcome.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        lease.release();
      });
    }
    auto second = setup();
    // Joined before any ASSERT can leave the test: the thread refers to the local lease, and
    // destroying a joinable std::thread terminates the process.
    if (leaves.joinable()) leaves.join();
    if (ends_in_time) {
      ASSERT_TRUE(second) << second.error();
      EXPECT_FALSE(worker_exchanges_stopped());
      // The lease is a temporary that ends with this statement, so it does not hold up the set-up
      // after the next stop.
      EXPECT_TRUE(enter_worker_exchange(take_work_ticket()));
      (*second)->stop();
    } else {
      ASSERT_FALSE(second);
      EXPECT_NE(second.error().find("1 worker exchange(s) of the stopped run still running"), std::string::npos)
          << second.error();
      // A refused set-up leaves the gate closed. The lease is then given up by hand, since no
      // thread does it here and the next set-up would meet the same exchange.
      EXPECT_TRUE(worker_exchanges_stopped());
      lease.release();
    }
    // The next set-up finds nothing of the stopped run left.
    auto next = setup();
    ASSERT_TRUE(next) << next.error();
    (*next)->stop();
  }
  (void)log_.take();
}

// Brings up one of each thing stop() has to end, confirms that each is really running, and then
// checks them one by one after the stop.
TEST_F(GuiSetup, StopEndsServerWorkersAndTransfers) {
  // Started first: the file server's process must not inherit the listener.
  test::DownloadFixture files;
  // The environment is set before set-up starts the watchdog thread, which reads it.
  test::TempDir work;
  test::ScopedEnv env;
  env.set("VESMAR_MLX_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_mlx_worker.py").string())
      .set("FAKE_WORKER_PID_FILE", (work / "pid").string());
  const std::uint16_t port = test::free_loopback_port();
  // The port is written before set-up, so finding it in the status proves it came from the store
  // and not from the default 1234.
  with_store([&](AppStore& store) { ASSERT_TRUE(store.set_openai_local_server_listen("127.0.0.1", port)); });
  auto services = setup();
  ASSERT_TRUE(services) << services.error();
  // Kept in a local so that the states can still be examined after stop().
  const auto states = (*services)->states();
  // Set-up restores the address and leaves the port alone.
  EXPECT_EQ(states->local_server->status().port, port);
  EXPECT_TRUE(port_is_free(port));

  // A running server, a resident worker and a transfer the file server holds.
  ASSERT_TRUE(states->local_server->start());
  EXPECT_FALSE(port_is_free(port));
  test::write_file(work / "model/config.json", "{}");
  // The switch is process-wide and may have been changed by an earlier test, so it is set here
  // rather than assumed.
  set_resident_worker_switch(true);
  ASSERT_TRUE(ensure_resident_worker((work / "model").string(), norvix::test::test_slot_wait()));
  // The worker writes its own process id to the file named in the environment. It is read only
  // after ensure_resident_worker has succeeded, when the file exists.
  const int worker = std::stoi(test::read_file(work / "pid"));
  files.add_file("held.bin", {{"size", 5000}, {"hold", true}});
  states->downloads->add_task(test::single_task("dl-held", files.url("held.bin"), (work / "models/held.bin").string()));
  ASSERT_TRUE(start_download(*states->downloads, "dl-held"));
  // Waits until the file server reports the request as held. Stopping earlier could meet a
  // transfer that had not begun, and would prove nothing about ending a running one.
  ASSERT_TRUE(test::eventually([&] { return !files.held().empty(); }));

  (*services)->stop();
  EXPECT_FALSE(states->local_server->status().running);
  EXPECT_TRUE(port_is_free(port));
  // Polled, because the process may take a moment to disappear after stop() returns.
  EXPECT_TRUE(test::eventually([&] { return test::process_group_gone(worker); })) << "worker " << worker;
  // A wait of zero: unlike the worker above, the transfers must already be finished when stop()
  // returns.
  EXPECT_TRUE(states->downloads->wait_idle(std::chrono::milliseconds(0)));
  EXPECT_TRUE(states->downloads->stopping());
  // A second stop finds nothing left to do.
  (*services)->stop();
  files.patch_file("held.bin", {{"hold", false}});
}

}  // namespace
}  // namespace norvix
