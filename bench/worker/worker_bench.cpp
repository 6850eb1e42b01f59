// Worker-route overhead: a blocking chat through the per-request worker
// against the same generation in a bare Python process that imports mlx_lm
// and generates directly (same model, prompt and token limit), then the
// resident-route figures of resident_bench.cpp. Prints ratios; run from the
// build folder.
#include <cstdio>
#include <cstdlib>

#include "bench_python.h"
#include "inference/subprocess_worker.h"

using namespace norvix;

namespace {

constexpr int kRounds = 3;

const char* kBareScript = R"(
import sys
from mlx_lm import load, generate
from mlx_lm.sample_utils import make_sampler
model, tok = load(sys.argv[1])
prompt = tok.apply_chat_template([{"role": "user", "content": "say the words"}], add_generation_prompt=True, tokenize=False)
print(generate(model, tok, prompt, max_tokens=64, sampler=make_sampler(0.0)))
)";

double per_request_route(const std::string& model) {
  IpcChatInput in;
  in.messages = {{"user", "say the words", std::nullopt}};
  in.model_path = model;
  in.max_tokens = 64;
  const auto start = bench::now_ns();
  auto r = subprocess_blocking_chat(in);
  if (!r.ok()) {
    std::fprintf(stderr, "per-request worker failed: %s\n", r.error().c_str());
    std::exit(1);
  }
  return bench::seconds_since(start);
}

double bare_python(const std::string& model) {
  const auto start = bench::now_ns();
  bench::run_python(kBareScript, {model});
  return bench::seconds_since(start);
}

}  // namespace

int main() {
  const auto model = bench::tiny_model();
  setenv("VESMAR_PYTHON", bench::venv_python().c_str(), 1);
  setenv("VESMAR_MLX_SCRIPT", (bench::source_dir() + "/resources/python/mlx_ipc_chat.py").c_str(), 1);
  setenv("HF_HUB_OFFLINE", "1", 1);
  per_request_route(model);  // warm the interpreter choice and the file cache
  double route = 0, bare = 0;
  for (int i = 0; i < kRounds; ++i) {
    route += per_request_route(model);
    bare += bare_python(model);
  }
  std::printf("per-request worker blocking chat: %.3f s/call\n", route / kRounds);
  std::printf("bare python mlx_lm generate:      %.3f s/call\n", bare / kRounds);
  std::printf("ratio (worker / bare):            %.2f\n", route / bare);
  bench::run_resident_benchmarks(model);
  return 0;
}
