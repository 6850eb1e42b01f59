/*
 * Locates the Python interpreter and worker scripts, builds model folders for tests and checks
 * that worker processes have ended. The model functions differ in script, folder name and flags,
 * and share one helper that runs the script as a child process under the test interpreter. Each
 * passes its own static once-flag, path and failure text, so a model is looked up or generated at
 * most once per process.
 */
#include "support/mlx_fixture.h"
#include "test_locations.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "inference/resident_owner.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace norvix::test {

std::string test_python() {
  const char* p = std::getenv("NORVIX_TEST_PYTHON");
  // An empty variable counts as unset and falls back to the venv in the source tree.
  return p && *p ? p : std::string(NORVIX_TEST_SOURCE_DIR) + "/.venv/bin/python";
}

std::filesystem::path worker_resources_dir() {
  return std::filesystem::path(NORVIX_TEST_SOURCE_DIR) / "resources" / "python";
}

std::filesystem::path fake_workers_dir() { return std::filesystem::path(NORVIX_TEST_SOURCE_DIR) / "tests" / "support"; }

void add_embedding_models(const std::filesystem::path& root, const std::vector<std::string>& repositories) {
  for (const auto& repository : repositories) {
    // "org/repo" is cut at its first slash into "org" and "repo", which gives "org__repo"; the
    // name must hold a slash.
    const auto slash = repository.find('/');
    const auto dir = root / (repository.substr(0, slash) + "__" + repository.substr(slash + 1));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json") << "{}";
    std::ofstream(dir / "model.safetensors");
  }
}

namespace {

// Generates the model of `generator` and `flags` once per run under `name`
// (each name holds a size, so the memory preflight estimates the model as the
// small one it is and a busy machine still admits it),
// keyed by the contents of the generator and of the scripts it imports, and
// reuses it in later runs.
std::filesystem::path generated_model(const std::string& generator_name, const std::vector<std::string>& imports,
                                      const std::string& name, const std::vector<std::string>& flags,
                                      std::once_flag& once, std::filesystem::path& dir, std::string& failure) {
  // Failures are recorded in a string, not thrown here: an exception leaving the lambda would keep
  // the flag unset and make the next caller run the generator again.
  std::call_once(once, [&] {
    const auto generator = fake_workers_dir() / generator_name;
    std::string sources = read_file(generator);
    for (const auto& script : imports) sources += read_file(fake_workers_dir() / script);
    // Flags are not part of the key, so two models of one generator need different names to get
    // separate folders.
    const auto key = std::hash<std::string>{}(sources);
    const char* tools = std::getenv("NORVIX_TEST_TOOLS_DIR");
    const std::filesystem::path root = tools && *tools ? tools : std::filesystem::temp_directory_path();
    dir = root / name / std::to_string(key);
    // An existing config.json marks the folder as generated, and no child process is started.
    if (std::filesystem::exists(dir / "config.json")) return;
    SpawnOptions options;
    options.program = test_python();
    options.args = {generator.string(), dir.string()};
    options.args.insert(options.args.end(), flags.begin(), flags.end());
    options.environment = build_child_environment({{"HF_HUB_OFFLINE", "1"}});
    options.stdin_mode = StdioMode::Null;
    options.stdout_mode = StdioMode::Null;
    auto child = ChildProcess::spawn(options);
    if (!child.ok()) {
      failure = "cannot start the model generator: " + child.error();
      return;
    }
    auto status = (*child)->wait_for(std::chrono::seconds(120));
    if (!status || !status->success()) failure = "model generator failed: " + (*child)->stderr_text(Millis(1000));
  });
  // Outside call_once, so after a failure later calls for the same model throw the same text
  // without another attempt.
  if (!failure.empty()) throw std::runtime_error(failure);
  return dir;
}

}  // namespace

std::filesystem::path tiny_model_dir() {
  static std::once_flag once;
  static std::filesystem::path dir;
  static std::string failure;
  return generated_model("make_tiny_model.py", {}, "tiny-0.5b-model", {}, once, dir, failure);
}

std::filesystem::path mixing_model_dir() {
  static std::once_flag once;
  static std::filesystem::path dir;
  static std::string failure;
  return generated_model("make_tiny_model.py", {}, "mixing-0.5b-model", {"--mixing"}, once, dir, failure);
}

std::filesystem::path slow_model_dir() {
  static std::once_flag once;
  static std::filesystem::path dir;
  static std::string failure;
  return generated_model("make_tiny_model.py", {}, "slow-0.5b-model",
                         {"--endless", "--layers", "8", "--width", "512"}, once, dir, failure);
}

std::filesystem::path endless_model_dir() {
  static std::once_flag once;
  static std::filesystem::path dir;
  static std::string failure;
  return generated_model("make_tiny_model.py", {}, "endless-0.5b-model", {"--endless"}, once, dir, failure);
}

std::filesystem::path padded_model_dir() {
  static std::once_flag once;
  static std::filesystem::path dir;
  static std::string failure;
  return generated_model("make_tiny_model.py", {}, "padded-0.5b-model", {"--padded"}, once, dir, failure);
}

std::filesystem::path tiny_vlm_dir() {
  static std::once_flag once;
  static std::filesystem::path dir;
  static std::string failure;
  // The imported script is hashed too, so a change to either one gives a new key and a new folder.
  return generated_model("make_tiny_vlm.py", {"make_tiny_model.py"}, "tiny-qwen2-vl-0.5b", {}, once, dir, failure);
}

// Signal 0 to a negative pid probes the whole group without signalling it. Only ESRCH shows it is
// empty; EPERM means a process is still there.
bool process_group_gone(int pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// The result of the idle wait is ignored because the group probe, retried for up to 10 s, decides
// the answer. `pid` must also be the worker's process group id.
bool resident_worker_gone(int pid) {
  // Far past the owner's bound for one exit (a shutdown line, then the kill),
  // for a machine that runs it slowly.
  (void)resident_owner_idle(std::chrono::seconds(60));
  return eventually([pid] { return process_group_gone(pid); }, std::chrono::seconds(10));
}

}  // namespace norvix::test
