// End to end through the command: `vesm model download` of a one-file
// repository from the loopback Hub fixture (tests/support/download_fixture.py,
// run with the venv's Python) against `curl -L -o` of the same file from the
// same fixture, taking turns. The command runs with a ready environment
// (VESMAR_PYTHON set to the venv) in a home of its own; a first run warms it.
#include "command_bench.h"
#include "norvix_build_paths.h"

#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../spread.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both the repository registered with the fixture and the curl URL are built from these two names,
// so the two sides fetch the same file.
constexpr const char* kRepo = "bench/big-GGUF";
constexpr const char* kFile = "model-Q4_K_M.gguf";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// True only for an HTTP 200: the status stays 0 unless the transfer itself succeeded, so a refused
// connection also gives false.
bool post_json(int port, const std::string& path, const nlohmann::json& body) {
  CURL* c = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  const std::string payload = body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // "*" bypasses proxies for every host, so proxy variables in the environment cannot divert this
  // loopback request.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so the payload string must outlive curl_easy_perform. Setting
  // this option also makes the request a POST.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  // Without a callback libcurl would print the answer to stdout, among the results. Returning s *
  // n reports all bytes as taken; a smaller number would abort the transfer. The unary plus turns
  // the lambda into the plain function pointer that a variadic call needs.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return status == 200;
}

// Runs a program to its end with output discarded; false on failure.
bool run_quiet(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment) {
  norvix::SpawnOptions o;
  o.program = program;
  o.args = args;
  o.environment = environment;
  o.stdin_mode = norvix::StdioMode::Null;
  o.stdout_mode = norvix::StdioMode::Null;
  auto child = norvix::ChildProcess::spawn(o);
  if (!child.ok()) return false;
  // A run with no status after five minutes counts as a failure, just like a non-zero exit, so the
  // file size has to fit that limit.
  const auto status = (*child)->wait_for(std::chrono::minutes(5));
  if (!status || !status->success()) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), (*child)->stderr_text(norvix::Millis(1000)).c_str());
    return false;
  }
  return true;
}

}  // namespace

int run_download_command_bench(std::uint64_t mib, int rounds) {
  const std::string source = fs::path(NORVIX_SOURCE_RESOURCES).parent_path().string();
  const std::string python = source + "/.venv/bin/python";
  const auto exe = norvix::platform::executable_path();
  // Goes up two levels from this executable: /b/bench/bench_downloads gives /b/vesm. If the path
  // is unknown, the bare name is used instead.
  const std::string vesm = exe ? (exe->parent_path().parent_path() / "vesm").string() : std::string("vesm");

  norvix::SpawnOptions o;
  o.program = python;
  o.args = {source + "/tests/support/download_fixture.py", "--hub"};
  o.stdin_mode = norvix::StdioMode::Null;
  o.environment = norvix::build_child_environment({});
  auto fixture = norvix::ChildProcess::spawn(o);
  if (!fixture.ok()) return std::fprintf(stderr, "fixture: %s\n", fixture.error().c_str()), 1;
  const auto first = (*fixture)->read_line(norvix::Millis(60000));
  std::istringstream words(first.line);
  std::string word;
  int port = 0, mirror = 0, value = 0;
  // Reads word and number pairs in either order: "PORT 4001 MIRROR 4002" sets port to 4001 and
  // mirror to 4002. An empty line leaves both at 0, which the check on port below reports as a
  // failed start.
  while (words >> word >> value) {
    if (word == "PORT") port = value;
    if (word == "MIRROR") mirror = value;
  }
  // The extra braces around the file entry make "files" an array holding one object. For 256 MiB
  // the size is 268435456 bytes.
  const nlohmann::json repo = {{"id", kRepo}, {"files", {{{"path", kFile}, {"size", mib * 1024 * 1024}, {"gguf", true}}}}};
  if (port == 0 || !post_json(port, "/_control/repo", repo)) return std::fprintf(stderr, "fixture did not start\n"), 1;

  // The process id keeps the homes of simultaneous runs apart.
  const fs::path home = fs::temp_directory_path() / ("norvix-dl-command-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  const std::string official = "http://127.0.0.1:" + std::to_string(port);
  const std::string second = "http://127.0.0.1:" + std::to_string(mirror);
  const nlohmann::json endpoints = {{"official", official}, {"official_cdn", official}, {"mirror", second},
                                    {"mirror_cdn", second}, {"modelscope", "http://127.0.0.1:9"}};
  // HOME and the XDG folders all point below the temporary home, so the user's own settings and
  // data stay out of the measurement and one remove_all at the end clears everything.
  const auto env = norvix::build_child_environment(
      {{"HOME", home.string()},
       {"XDG_DATA_HOME", (home / ".local/share").string()},
       {"XDG_STATE_HOME", (home / ".local/state").string()},
       {"XDG_CACHE_HOME", (home / ".cache").string()},
       {"XDG_CONFIG_HOME", (home / ".config").string()},
       {"VESMAR_PYTHON", python},
       {"VESMAR_HUB_ENDPOINTS", endpoints.dump()},
       {"HF_HUB_OFFLINE", "1"}});
  const fs::path models = home / "Downloads";
  const std::string url = official + "/" + kRepo + "/resolve/main/" + kFile;

  auto time_command = [&] {
    // Done before the clock starts: files left here by the previous run must not shorten this one,
    // and deleting them must not count. A folder that does not exist yet is no error.
    fs::remove_all(models);
    const auto t0 = Clock::now();
    const bool ok = run_quiet(vesm, {"model", "download", kRepo}, env);
    return ok ? seconds_since(t0) : -1.0;
  };
  auto time_curl = [&] {
    const auto out = home / "curl.bin";
    fs::remove(out);
    const auto t0 = Clock::now();
    const bool ok = run_quiet("curl", {"-L", "-s", "-o", out.string(), url}, env);
    // Taken before the file is deleted, so cleanup is not part of curl's time.
    const double s = seconds_since(t0);
    fs::remove(out);
    return ok ? s : -1.0;
  };

  // The time is thrown away and only failure is kept; a failed warm-up means the loop below never
  // starts.
  int failed = time_command() < 0 ? 1 : 0;  // warm-up: data folder, remembered environment check
  std::vector<double> ratios;
  for (int i = 0; i < rounds && !failed; ++i) {
    double curl = 0, ours = 0;
    // Swapping the order each round keeps a steady drift in machine speed from favouring one side.
    if (i % 2 == 0) {
      curl = time_curl();
      ours = time_command();
    } else {
      ours = time_command();
      curl = time_curl();
    }
    // Catches the -1 of a failed run, and also guards the division below against zero.
    if (curl <= 0 || ours <= 0) {
      failed = 1;
      break;
    }
    std::printf("round %d: curl -L -o %.3f s, vesm model download %.3f s\n", i + 1, curl, ours);
    std::fflush(stdout);
    // Both sides move the same bytes, so the ratio of times is a ratio of speeds: curl 2.0 s
    // against 1.6 s gives 1.25, and above 1 the command was faster.
    ratios.push_back(curl / ours);
  }
  // Runs before the failure check, so the home is removed and the fixture stopped whether or not a
  // round failed.
  fs::remove_all(home);
  (*fixture)->terminate();
  if (failed) return std::fprintf(stderr, "a download failed\n"), 1;
  const auto s = norvix::bench::spread_of(ratios);
  std::printf("file %llu MiB through the Hub fixture, %d rounds: end-to-end ratio (curl time / vesm time): "
              "min %.2f  median %.2f  max %.2f\n",
              static_cast<unsigned long long>(mib), rounds, s.min, s.median, s.max);
  return 0;
}
