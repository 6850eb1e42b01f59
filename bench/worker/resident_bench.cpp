// Resident-route figures against mlx_lm called in-process, same model and prompt:
//  - time to first delta and tokens per second of a streamed chat through the
//    resident worker, against mlx_lm.stream_generate in one Python process;
//  - a batch of 8 prompts through batch_generate, against 8 sequential
//    generates on the same resident worker.
// Prints ratios. Called from worker_bench's main after the per-request figures.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "bench_python.h"
#include "inference/chat_router.h"
#include "inference/resident_generation.h"
#include "inference/resident_worker.h"

namespace norvix::bench {
namespace {

constexpr int kRounds = 3;
// Must stay equal to the max_tokens=64 written in kInProcessStream, or the two sides would
// generate replies of different length.
constexpr std::uint32_t kMaxTokens = 64;

// The model is loaded once, ahead of the rounds, so loading is not part of the time to the first
// token. That time is taken at the first piece with non-empty text. Standard output must hold
// nothing but the final JSON line, because the caller parses the whole of it.
const char* kInProcessStream = R"(
import json, sys, time
from mlx_lm import load, stream_generate
from mlx_lm.sample_utils import make_sampler
model, tok = load(sys.argv[1])
prompt = tok.apply_chat_template([{"role": "user", "content": "say the words"}], add_generation_prompt=True, tokenize=False)
ttft, tps = 0.0, 0.0
for _ in range(int(sys.argv[2])):
    start = time.perf_counter(); first = None
    for r in stream_generate(model, tok, prompt, max_tokens=64, sampler=make_sampler(0.0)):
        if first is None and r.text: first = time.perf_counter() - start
        last = r
    ttft += first; tps += last.generation_tps
print(json.dumps({"ttft": ttft / int(sys.argv[2]), "tps": tps / int(sys.argv[2])}))
)";

IpcChatInput chat(const std::string& model, const std::string& content) {
  IpcChatInput in;
  in.messages = {{"user", content, std::nullopt}};
  in.model_path = model;
  in.max_tokens = kMaxTokens;
  return in;
}

}  // namespace

void run_resident_benchmarks(const std::string& model) {
  // The worker is brought up first, with up to five minutes to do so, so its start is not charged
  // to the first streamed round.
  if (!ensure_resident_worker(model, SlotWait{std::chrono::steady_clock::now() + std::chrono::minutes(5), nullptr}).ok()) {
    std::fprintf(stderr, "resident worker did not start\n");
    return;
  }
  double ttft = 0, tps = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto r = stream_chat_to_channel(chat(model, "say the words"));
    // A stream that succeeds without a first token counts as failed too, since it has no time to
    // add to the mean.
    if (!r.ok() || !r->first_token_ms) {
      std::fprintf(stderr, "resident stream failed: %s\n", r.ok() ? "no delta" : r.error().c_str());
      return;
    }
    // The route reports milliseconds and the Python script seconds: 250 ms is added as 0.25.
    ttft += static_cast<double>(*r->first_token_ms) / 1000.0;
    tps += r->events.back().generation_tps.value_or(0);
  }
  ttft /= kRounds;
  tps /= kRounds;
  const auto bare = nlohmann::json::parse(run_python(kInProcessStream, {model, std::to_string(kRounds)}));
  const double bare_ttft = bare["ttft"], bare_tps = bare["tps"];
  std::printf("resident stream: first delta %.4f s, %.1f tok/s\n", ttft, tps);
  std::printf("in-process stream_generate: first token %.4f s, %.1f tok/s\n", bare_ttft, bare_tps);
  std::printf("ratio first delta (resident / in-process): %.2f\n", ttft / bare_ttft);
  std::printf("ratio tok/s (resident / in-process):       %.2f\n", tps / bare_tps);

  ResidentBatchRequest batch;
  batch.model_path = model;
  // The eight prompts differ only in their closing number, 0 to 7, and carry the same token limit
  // as the single requests below.
  for (int i = 0; i < 8; ++i)
    batch.items.push_back({"p" + std::to_string(i), {{"user", "say the words " + std::to_string(i), std::nullopt}},
                           kMaxTokens, std::nullopt, std::nullopt});
  auto start = now_ns();
  auto batched = resident_batch_generate(batch);
  const double batch_s = seconds_since(start);
  start = now_ns();
  // Sends the messages of the batch again, one request at a time, to the same worker, so the ratio
  // shows what batching gains: 4 s in sequence against 1 s batched prints a speedup of 4.00.
  for (const auto& item : batch.items) {
    auto in = chat(model, item.messages[0].content);
    if (!resident_generate(in).ok()) std::fprintf(stderr, "sequential generate failed\n");
  }
  const double sequential_s = seconds_since(start);
  if (!batched.ok()) {
    std::fprintf(stderr, "batch failed: %s\n", batched.error().c_str());
    return;
  }
  std::printf("batch of 8: %.3f s; 8 sequential generates: %.3f s; speedup %.2f\n", batch_s, sequential_s,
              sequential_s / batch_s);
  shutdown_resident_worker();
}

}  // namespace norvix::bench
