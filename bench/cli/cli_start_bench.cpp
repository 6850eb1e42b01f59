// Cold start of the command line against a bare sqlite3 query, in one run.
//
// Populates a temporary data directory with API keys, then times, as whole
// processes: `vesm status --help` (parse only), `vesm api-key list` (context,
// store, key load, table) and `sqlite3 app_state.db 'select count(*) from
// api_keys'`. Prints the mean wall time of each and their ratios to the
// sqlite3 run; the ratios are the figures to watch. Then `vesm --version` and
// `vesm model list` on an empty data directory with a ready environment
// (VESMAR_PYTHON: the venv, unless set) against `sqlite3 :memory: .tables`.
//
//   bench_cli [path of vesm] [runs] [keys]
#include <fcntl.h>
#include "norvix_build_paths.h"
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/api_key.h"
#include "platform/paths.h"
#include "storage/app_store.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs argv with standard output and error on /dev/null; false on failure.
bool run_quiet(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double mean_ms(const std::vector<std::string>& argv, int runs) {
  if (!run_quiet(argv)) {  // warm the page cache once, and check it works
    std::fprintf(stderr, "failed: %s\n", argv[0].c_str());
    std::exit(1);
  }
  const auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) run_quiet(argv);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  const auto exe = norvix::platform::executable_path();
  const std::string vesm =
      argc > 1 ? argv[1] : (exe ? (exe->parent_path().parent_path() / "vesm").string() : std::string("vesm"));
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  const int keys = argc > 3 ? std::atoi(argv[3]) : 200;
  const std::string venv_python =
      std::filesystem::path(NORVIX_SOURCE_RESOURCES).parent_path().string() + "/.venv/bin/python";
  setenv("VESMAR_PYTHON", venv_python.c_str(), 0);  // before any thread starts

  char tmpl[] = "/tmp/norvix-cli-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir(tmpl);
  {
    auto store = norvix::open_app_store(dir);
    if (!store) return 1;
    for (int i = 0; i < keys; ++i) {
      norvix::APIKey key;
      key.key_id = norvix::generate_api_key_id();
      key.key_hash = norvix::hash_api_key(norvix::generate_api_key_secret());
      key.name = "bench-" + std::to_string(i);
      key.permissions = {norvix::KeyPermission::Inference};
      key.rate_limit = 100;
      key.created_at = 1'700'000'000;
      if (!(*store)->upsert_api_key(key)) return 1;
    }
  }
  const std::string db = (dir / norvix::kAppStoreFileName).string();
  const double help_ms = mean_ms({vesm, "status", "--help"}, runs);
  const double list_ms = mean_ms({vesm, "-c", dir.string(), "api-key", "list"}, runs);
  const double sqlite_ms = mean_ms({"sqlite3", db, "select count(*) from api_keys"}, runs);
  std::printf("keys: %d, runs: %d\n", keys, runs);
  std::printf("vesm status --help:   %.2f ms  (%.2fx sqlite3)\n", help_ms, help_ms / sqlite_ms);
  std::printf("vesm api-key list:    %.2f ms  (%.2fx sqlite3)\n", list_ms, list_ms / sqlite_ms);
  std::printf("sqlite3 count(*):     %.2f ms\n", sqlite_ms);

  const auto empty = dir / "empty";
  const double tables_ms = mean_ms({"sqlite3", ":memory:", ".tables"}, runs);
  const double version_ms = mean_ms({vesm, "--version"}, runs);
  const double models_ms = mean_ms({vesm, "-c", empty.string(), "model", "list"}, runs);  // the first run checks
  std::printf("vesm --version:       %.2f ms  (%.2fx sqlite3 :memory: .tables)\n", version_ms, version_ms / tables_ms);
  std::printf("vesm model list:      %.2f ms  (%.2fx sqlite3 :memory: .tables)\n", models_ms, models_ms / tables_ms);
  std::printf("sqlite3 .tables:      %.2f ms\n", tables_ms);
  std::filesystem::remove_all(dir);
  return 0;
}
