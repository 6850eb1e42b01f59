// A temporary models library with the layouts the scan recognises, a
// scripted verification inference and an engine manager on a fake host, wired
// into a ModelCommandContext. Single-threaded test use.
#pragma once

#include <deque>
#include <mutex>

#include "downloads/manifest.h"
#include "engine/fake_engine_host.h"
#include "engine/model_load.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"

namespace norvix::test {

// Answers each verification from a queue (the last answer repeats) and
// records the requests it was given.
class ScriptedVerifier : public VerifyInference {
 public:
  std::deque<Result<VerifyAnswer, VerifyFailure>> answers;
  std::vector<VerifyRequest> requests;

  Result<VerifyAnswer, VerifyFailure> generate(const VerifyRequest& request,
                                               std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(mu_);
    requests.push_back(request);
    auto answer = answers.empty() ? Result<VerifyAnswer, VerifyFailure>(std::string("w0 w1")) : answers.front();
    if (answers.size() > 1) answers.pop_front();
    return answer;
  }

 private:
  std::mutex mu_;
};

struct ModelLibraryFixture {
  TempDir dir;
  ScopedEnv env;
  std::filesystem::path root = dir.path() / "models";
  std::shared_ptr<FakeEngineHost> host = std::make_shared<FakeEngineHost>();
  std::shared_ptr<MemoryOptimizer> memory = std::make_shared<MemoryOptimizer>(KeepAlive{});
  std::shared_ptr<ScriptedVerifier> verifier = std::make_shared<ScriptedVerifier>();
  std::vector<std::vector<std::string>> served;
  std::vector<std::string> retunes;
  ModelListProvider model_list;  // empty: the catalog alone
  ModelCommandContext ctx;

  ModelLibraryFixture() {
    std::filesystem::create_directories(root);
    env.set("OLLAMA_MAX_LOADED_MODELS", std::nullopt).set("VESMAR_MAX_LOADED_MODELS", std::nullopt);
    env.set("VESMAR_VERIFY_INFERENCE_TIMEOUT_SEC", std::nullopt).set("VESMAR_MODEL_PATH", std::nullopt);
    ctx.engines = std::make_shared<ModelEngineManager>(host, memory);
    ctx.sources = [this] {
      return ModelSources{{root, [](const std::string&) { return LocalValidation{}; }}, model_list};
    };
    ctx.verifier = verifier;
    ctx.schedule_retune = [this](const std::string& key, const std::string& path, std::string_view trigger) {
      retunes.push_back(key + "|" + path + "|" + std::string(trigger));
    };
    ctx.served_models = [this](const std::vector<std::string>& ids) { served.push_back(ids); };
  }

  // An MLX folder org__<name> with config.json (`config`, "{}" unless told
  // otherwise) and one weight file; sealed manifest unless told otherwise.
  // Returns its canonical path.
  std::string mlx_folder(const std::string& name, bool sealed = true, const std::string& config = "{}") {
    const auto d = root / ("org__" + name);
    write_file(d / "config.json", config);
    write_file(d / "model.safetensors", std::string(64, 'w'));
    EXPECT_TRUE(write_download_manifest(d, {{"config.json", config.size()}, {"model.safetensors", 64}}).ok());
    if (sealed) {
      EXPECT_TRUE(seal_download_manifest(d).ok());
    }
    return std::filesystem::canonical(d).string();
  }

  // The tiny generated MLX model copied into the library as org__tiny, sealed
  // like a finished download. Returns its canonical path.
  std::string install_tiny_model() {
    const std::filesystem::path dest = root / "org__tiny";
    std::filesystem::create_directories(dest);
    std::vector<ManifestArtifact> artifacts;
    for (const auto& e : std::filesystem::directory_iterator(tiny_model_dir())) {
      if (!e.is_regular_file()) continue;
      std::filesystem::copy_file(e.path(), dest / e.path().filename());
      artifacts.push_back({e.path().filename().string(), e.file_size()});
    }
    EXPECT_TRUE(write_download_manifest(dest, artifacts).ok());
    EXPECT_TRUE(seal_download_manifest(dest).ok());
    return std::filesystem::canonical(dest).string();
  }

  // A loose GGUF file in the root: valid magic unless given other bytes.
  std::string gguf_file(const std::string& file_name, std::string bytes = "GGUF" + std::string(60, '\0')) {
    write_file(root / file_name, bytes);
    return std::filesystem::canonical(root / file_name).string();
  }
};

}  // namespace norvix::test
