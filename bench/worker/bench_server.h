// The HTTP server of the chat benchmarks, run in the benchmark's process on
// 127.0.0.1 with one registered model and four threads; it stops when destroyed.
#pragma once

#include <memory>
#include <string>

#include "platform/process.h"

namespace norvix {
class ModelEngineManager;
}

namespace norvix::bench {

class InProcessServer {
 public:
  // Serves `model_dir` under `model_id` (none when the id is empty), its data
  // under `data_dir` (made afresh). Exits the process when the server cannot start.
  InProcessServer(const std::string& model_id, const std::string& model_dir, const std::string& data_dir);
  ~InProcessServer();
  const std::string& base_url() const { return base_url_; }  // "http://127.0.0.1:<port>"
  const std::string& chat_url() const { return chat_url_; }
  // The engine table the server reads (shared with in-process callers).
  const std::shared_ptr<ModelEngineManager>& engines() const;

 private:
  struct Running;
  std::unique_ptr<Running> running_;
  std::string base_url_;
  std::string chat_url_;
};

// `python -m mlx_lm.server` from the test venv on a free 127.0.0.1 port,
// serving `model`; started once it answers a chat request.
struct ReferenceServer {
  std::unique_ptr<ChildProcess> child;
  std::string chat_url;
};
ReferenceServer start_mlx_lm_server(const std::string& model);

// The worker settings of the chat benchmarks (set before any thread starts).
void set_worker_environment();

}  // namespace norvix::bench
