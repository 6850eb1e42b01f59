// Runs one road of worker exchanges against the fake workers, stops the
// worker exchanges while that exchange is held, then asks the same road once
// more, and exits as the program does (children reaped). Arguments: the road
// ("chat", "child" (a chat on a per-request worker), "stream", "batch" or
// "embed"), the model folder, the file that says the exchange is held (the
// fake's hold marker, or the fake embedding worker's log holding an "encode"
// line), and the log whose lines start with the id of a worker process (the
// fakes' start log, or the embedding worker's log). NORVIX_HARNESS_MODELS_LIBRARY
// names the models library. Prints five lines:
//   held <the worker processes started so far, by id>
//   stop <the exchanges the stop left running> <the stop's duration in ms>
//   running <ok | the error of the held exchange>
//   after <ok | the error of the request made after the stop>
//   workers <the worker processes started by the end>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/result.h"
#include "inference/chat_router.h"
#include "inference/embed_worker.h"
#include "inference/python_interpreter.h"
#include "inference/resident_generation.h"
#include "inference/resident_worker.h"
#include "inference/worker_exchanges.h"
#include "platform/process.h"
#include "storage/models_library.h"
#include "support/mlx_fixture.h"

namespace {

using namespace norvix;

std::string outcome(const Result<std::string, std::string>& r) { return r.ok() ? "ok" : r.error(); }

std::string ask(const std::string& road, const std::string& model) {
  const char* content = road == "child" ? "hold:held" : "hold held";
  IpcChatInput input;
  input.messages = {{"user", content, std::nullopt}};
  input.model_path = model;
  input.max_tokens = 16;
  input.work = take_work_ticket();
  if (road == "chat" || road == "child") return outcome(generate_chat(input));
  if (road == "stream") return outcome(generate_chat_stream(input, [](const ChatStreamEvent&) { return true; }));
  if (road == "batch") {
    // As batch_completions does: the worker first, then the batch.
    if (auto ready = ensure_resident_worker(model, norvix::test::test_slot_wait()); !ready) return ready.error();
    ResidentBatchRequest batch;
    batch.model_path = model;
    batch.work = input.work;
    batch.items.push_back({"a", input.messages, 16, std::nullopt, std::nullopt});
    auto reply = resident_batch_generate(batch);
    return reply.ok() ? "ok" : reply.error();
  }
  EmbedCallControl control;
  control.work = input.work;
  auto vectors = embed_resident_worker({"a b"}, "bge-small", control);
  return vectors.ok() ? "ok" : vectors.error();
}

std::string text_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The ids that start the lines of `log`, each once, in order.
std::string workers_in(const std::filesystem::path& log) {
  std::istringstream lines(text_of(log));
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    const auto id = line.substr(0, line.find(' '));
    if (!id.empty() && (" " + out + " ").find(" " + id + " ") == std::string::npos) out += out.empty() ? id : " " + id;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  ignore_write_signals_process_wide();
  resolve_python_interpreter();
  if (const char* library = std::getenv("NORVIX_HARNESS_MODELS_LIBRARY")) replace_models_library_root(library);
  const std::string road = argv[1];
  const std::string model = argv[2];
  const std::filesystem::path held = argv[3];
  const std::filesystem::path workers = argv[4];
  std::string running;
  std::thread exchange([&] { running = ask(road, model); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up &&
         (road == "embed" ? text_of(held).find(" encode ") == std::string::npos : !std::filesystem::exists(held))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("held %s\n", workers_in(workers).c_str());
  std::fflush(stdout);
  const auto stop_began = std::chrono::steady_clock::now();
  const auto left = stop_worker_exchanges();
  const auto stop_took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop_began);
  exchange.join();
  std::printf("stop %zu %lld\n", left, static_cast<long long>(stop_took.count()));
  std::printf("running %s\n", running.c_str());
  std::printf("after %s\n", ask(road, model).c_str());
  reap_children_before_exit();
  std::printf("workers %s\n", workers_in(workers).c_str());
  std::fflush(stdout);
  return 0;
}
