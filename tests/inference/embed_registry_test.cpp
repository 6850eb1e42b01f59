// Which embedding names can load: the server decides it before it starts a
// worker, the embedding scripts decide it when they load. The two must agree,
// or a name is either never tried or tried in vain, and a name refused here
// must be answered with the scripts' own words.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "inference/embed_worker.h"
#include "storage/models_library.h"
#include "support/mlx_fixture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Per name: {"repo": the repository its folder serves} or {"error": "code: message"}.
constexpr const char* kAskTheScripts =
    "import json, os, sys\n"
    "sys.path.insert(0, sys.argv[1])\n"
    "os.environ['VESMAR_EMBED_MODELS_ROOT'] = sys.argv[2]\n"
    "from mlx_ipc_embed_model import REGISTRY, EmbedError, model_dir_for, repo_for\n"
    "def answer(name):\n"
    "    try:\n"
    "        repo = repo_for(name)\n"
    "        model_dir_for(repo)\n"
    "        return {'repo': repo}\n"
    "    except EmbedError as e:\n"
    "        return {'error': e.code + ': ' + e.message}\n"
    "names = json.loads(sys.argv[3])\n"
    "print(json.dumps({'registry': REGISTRY, 'answers': [answer(n) for n in names]}))\n";

// A models library whose folders hold what each name says.
void make_library(const fs::path& root) {
  struct Folder {
    const char* name;
    std::vector<const char*> files;  // a name ending in "/" is a folder
  };
  const Folder folders[] = {
      {"BAAI__bge-small-en-v1.5", {"config.json", "model.safetensors"}},
      {"org__sharded", {"config.json", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}},
      {"my_org__repo", {"config.json", "model.safetensors"}},
      {"org__config-only", {"config.json"}},
      {"org__weights-only", {"model.safetensors"}},
      {"org__config-is-a-folder", {"config.json/", "model.safetensors"}},
      {"org__hidden-weights", {"config.json", ".model.safetensors"}},
  };
  for (const auto& folder : folders) {
    const auto dir = root / folder.name;
    fs::create_directories(dir);
    for (std::string file : folder.files) {
      if (file.ends_with("/")) fs::create_directories(dir / file);
      else std::ofstream(dir / file) << "{}";
    }
  }
}

TEST(EmbedRegistryNames, TheServerAndTheScriptsAgreeOnWhatCanLoad) {
  test::TempDir library;
  make_library(library.path());
  const std::vector<std::string> names = {
      "bge-small", "BGE-Small", " bge-small ", "bge-base", "minilm-l12", "text-embedding-ada-002",
      "qwen3-embedding-4b", "my-own-model", "org/repo", "BAAI/bge-small-en-v1.5", "org/sharded", "my_org/repo",
      "org/config-only", "org/weights-only", "org/config-is-a-folder", "org/hidden-weights", "org/a..b", "org/",
      "/repo", "a/b/c", ".org/repo", "org/-repo", "org/" + std::string(96, 'r'), "org/" + std::string(97, 'r'),
      "org/re po", "org\n/repo", "",
  };
  const auto run = test::run_program(
      test::test_python(), {test::test_python(), "-c", kAskTheScripts, test::worker_resources_dir().string(),
                            library.path().string(), json(names).dump()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto reply = json::parse(run.out);

  json ours = json::object();
  for (const auto& entry : kEmbedRegistry) ours[std::string(entry.name)] = entry.repository;
  EXPECT_EQ(reply["registry"], ours);

  const auto saved_root = models_library_root();
  replace_models_library_root(library.path());
  ASSERT_EQ(reply["answers"].size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto got = embed_library_repository(names[i]);
    const json answer = got ? json{{"repo", *got}} : json{{"error", got.error()}};
    EXPECT_EQ(answer, reply["answers"][i]) << "'" << names[i] << "'";
  }
  replace_models_library_root(saved_root);
}

}  // namespace
}  // namespace norvix
