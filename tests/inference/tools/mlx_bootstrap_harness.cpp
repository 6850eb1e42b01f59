// Test tool: runs MLX runtime registration steps in a fresh process (the
// runtime record and the install flag are process-wide cells) and prints
// what happened, one line each:
//   event <payload>     a window event (only for the "gui" steps)
//   <step> ok|err <text>
//   status <status json>
// usage: mlx_bootstrap_harness RESOURCE_DIR DATA_DIR STEP...
//   init-blocking | init-gui | init-cli     registration (vesm / desktop / desktop without a handle)
//   reinstall:R:I:D                         schedule_mlx_bootstrap_user_install with the flags as 0/1
//   wait                                    until no install runs (at most 10 minutes)
//   touch:PATH                              creates a file (a gate a fake interpreter waits for)
//   chat:MODEL_DIR                          one blocking chat (resident worker on); prints the worker's process id
//   status                                  the bootstrap status
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "inference/mlx_bootstrap.h"
#include "inference/chat_router.h"
#include "inference/resident_worker.h"

using namespace norvix;

namespace {

std::mutex g_out;

void print(const std::string& line) {
  std::lock_guard lock(g_out);
  std::cout << line << std::endl;
}

void report(const std::string& step, const Status<std::string>& result) {
  print(step + (result ? " ok" : " err " + result.error()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::filesystem::path resources = argv[1];
  const std::filesystem::path data = argv[2];
  WindowEventEmitter emitter = [](std::string_view name, const nlohmann::json& payload) {
    print("event " + std::string(name) + " " + payload.dump());
  };
  for (int i = 3; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "init-blocking") {
      report(step, init_mlx_ipc_runtime(resources, data, true, std::nullopt));
    } else if (step == "init-gui") {
      report(step, init_mlx_ipc_runtime(resources, data, false, emitter));
    } else if (step == "init-cli") {
      report(step, init_mlx_ipc_runtime(resources, data, false, std::nullopt));
    } else if (step.starts_with("reinstall:") && step.size() == 15) {
      report(step, schedule_mlx_bootstrap_user_install(emitter, step[10] == '1', step[12] == '1', step[14] == '1'));
    } else if (step == "wait") {
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
      while (mlx_bootstrap_active().load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      print(mlx_bootstrap_active().load() ? "wait err still running" : "wait ok");
    } else if (step.starts_with("touch:")) {
      std::ofstream(step.substr(6)) << "go\n";
    } else if (step.starts_with("chat:")) {
      IpcChatInput input;
      input.messages = {{"user", "hello", std::nullopt}};
      input.model_path = step.substr(5);
      input.max_tokens = 8;
      input.work = take_work_ticket();
      set_resident_worker_switch(true);
      auto answer = generate_chat(input);
      const auto pid = resident_worker_pid();
      print(answer ? "chat ok " + std::to_string(pid.value_or(-1)) + " " + *answer : "chat err " + answer.error());
    } else if (step == "status") {
      print("status " + bootstrap_status_json(clone_mlx_bootstrap_status()).dump());
    } else {
      std::cerr << "unknown step " << step << "\n";
      return 2;
    }
  }
  shutdown_resident_worker();
  return 0;
}
