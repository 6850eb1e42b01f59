// Embeddings: texts per second through POST /v1/embeddings (8 texts a request,
// one client, base64 vectors as the OpenAI clients ask by default) against the
// same encoder called in-process by a Python child running a loop over the
// same batches. The model is a random BERT of MiniLM size (6 layers, hidden
// 384, 12 heads, intermediate 1536, vocabulary 30522) made locally on first
// use. The server runs in this process on 127.0.0.1; nothing else is
// contacted. Rounds alternate the two; prints texts/s of each and the ratio
// (HTTP / in-process) per round as min / median / max. Asserts nothing. Run
// from the build folder. The CPU build of MLX here takes seconds for one batch
// of this size, so the rounds are few and short.
#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_http_client.h"
#include "bench_python.h"
#include "bench_server.h"
#include "inference/embed_worker.h"
#include "storage/models_library.h"

using namespace norvix;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 3;
constexpr int kRequestsPerRound = 4;
constexpr int kTextsPerRequest = 8;
constexpr int kBatches = 4;
constexpr const char* kRegistry = "minilm-l6";  // sentence-transformers/all-MiniLM-L6-v2
constexpr int kVocab = 30522;

// The model folder of kRegistry in a models library under the build folder.
fs::path minilm_library() {
  const auto library = fs::current_path() / "bench-embed-library";
  const auto dir = library / "sentence-transformers__all-MiniLM-L6-v2";
  if (!fs::exists(dir / "config.json")) {
    bench::run_python("import runpy, sys; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')",
                      {bench::source_dir() + "/tests/support/make_tiny_bert.py", dir.string(), "--hidden", "384",
                       "--layers", "6", "--heads", "12", "--vocab", std::to_string(kVocab), "--positions", "512"});
  }
  return library;
}

// Batches of texts of 12 to 40 words of the model's vocabulary ("w0" ...),
// the same every run.
std::vector<std::vector<std::string>> make_batches() {
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::vector<std::vector<std::string>> batches(kBatches);
  for (auto& batch : batches) {
    for (int t = 0; t < kTextsPerRequest; ++t) {
      std::string text;
      for (std::uint32_t w = 0, n = 12 + next() % 29; w < n; ++w) {
        if (!text.empty()) text += ' ';
        text += 'w';
        text += std::to_string(next() % (kVocab - 100));
      }
      batch.push_back(std::move(text));
    }
  }
  return batches;
}

double http_texts_per_second(const std::string& url, const std::vector<std::vector<std::string>>& batches,
                             int requests) {
  const auto start = bench::now_ns();
  for (int i = 0; i < requests; ++i) {
    const std::string body =
        nlohmann::json{{"model", kRegistry}, {"input", batches[i % batches.size()]}, {"encoding_format", "base64"}}
            .dump();
    const auto call = bench::post_chat(url, body, false);
    if (call.status != 200) {
      std::fprintf(stderr, "embeddings request failed: HTTP %ld: %s\n", call.status, call.body.c_str());
      std::exit(1);
    }
  }
  return static_cast<double>(requests) * kTextsPerRequest / bench::seconds_since(start);
}

// The encoder of the worker scripts, loaded once in a Python child, then the
// same batches in a timed loop (after one untimed batch).
constexpr const char* kInProcessLoop = R"(
import json, sys, time
sys.path.insert(0, sys.argv[1])
from mlx_ipc_embed_model import LoadedEncoder
batches = json.load(open(sys.argv[2]))
requests = int(sys.argv[3])
encoder = LoadedEncoder(sys.argv[4])
encoder.encode(batches[0])
texts = 0
start = time.perf_counter()
for i in range(requests):
    texts += len(encoder.encode(batches[i % len(batches)]))
print(texts / (time.perf_counter() - start))
)";

double in_process_texts_per_second(const fs::path& batches_file, int requests) {
  const auto out = bench::run_python(kInProcessLoop, {bench::source_dir() + "/resources/python", batches_file.string(),
                                                      std::to_string(requests), kRegistry});
  return std::strtod(out.c_str(), nullptr);
}

}  // namespace

int main() {
  const auto library = minilm_library();
  // Settings for the server, its worker and the in-process child, set before any thread starts.
  bench::set_worker_environment();
  const std::string scripts = bench::source_dir() + "/resources/python";
  setenv("VESMAR_MLX_EMBED_WORKER_SCRIPT", (scripts + "/mlx_ipc_embed_worker.py").c_str(), 1);
  setenv("VESMAR_MLX_EMBED_SCRIPT", (scripts + "/mlx_ipc_embed.py").c_str(), 1);
  setenv("VESMAR_EMBED_MODELS_ROOT", library.c_str(), 1);  // the in-process child's library
  replace_models_library_root(library);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const auto batches = make_batches();
  const auto batches_file = fs::current_path() / "bench-embed-batches.json";
  std::ofstream(batches_file) << nlohmann::json(batches).dump();

  const bench::InProcessServer server("", "", (fs::current_path() / "bench-embed-data").string());
  const std::string url = server.base_url() + "/v1/embeddings";
  http_texts_per_second(url, batches, 1);  // the resident worker loads the model

  std::vector<double> http, in_process, ratios;
  for (int i = 0; i < kRounds; ++i) {
    http.push_back(http_texts_per_second(url, batches, kRequestsPerRound));
    in_process.push_back(in_process_texts_per_second(batches_file, kRequestsPerRound));
    ratios.push_back(http.back() / in_process.back());
  }
  bench::print_spread("through /v1/embeddings:", http, "texts/s", 2);
  bench::print_spread("encoder in-process:", in_process, "texts/s", 2);
  bench::print_spread("ratio texts/s (HTTP / in-process):", ratios, "", 2);

  shutdown_embed_worker();
  curl_global_cleanup();
  return 0;
}
