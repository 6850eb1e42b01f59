// Which embedding names can load: the server decides it before it starts a
// worker, the embedding scripts decide it when they load. The two must agree,
// or a name is either never tried or tried in vain.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "inference/embed_worker.h"
#include "support/mlx_fixture.h"
#include "support/run_program.h"

namespace norvix {
namespace {

using nlohmann::json;

constexpr const char* kAskTheScripts =
    "import json, sys\n"
    "sys.path.insert(0, sys.argv[1])\n"
    "from mlx_ipc_embed_model import REGISTRY, EmbedError, repo_for\n"
    "def loads(name):\n"
    "    try:\n"
    "        repo_for(name)\n"
    "        return True\n"
    "    except EmbedError:\n"
    "        return False\n"
    "names = json.loads(sys.argv[2])\n"
    "print(json.dumps({'registry': sorted(REGISTRY), 'loads': [loads(n) for n in names]}))\n";

TEST(EmbedRegistryNames, TheServerAndTheScriptsAgreeOnWhichNamesCanLoad) {
  const std::vector<std::string> names = {
      "bge-small", "BGE-Base", " minilm-l12 ", "gte-small", "text-embedding-ada-002", "qwen3-embedding-4b",
      "my-own-model", "org/repo", "BAAI/bge-small-en-v1.5", "org/a..b", "org/", "/repo", "a/b/c", ".org/repo",
      "org/-repo", "org/" + std::string(96, 'r'), "org/" + std::string(97, 'r'), "org/re po", "",
  };
  const auto run = test::run_program(test::test_python(), {test::test_python(), "-c", kAskTheScripts,
                                                           test::worker_resources_dir().string(), json(names).dump()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto answer = json::parse(run.out);

  std::vector<std::string> ours(kEmbedRegistryNames.begin(), kEmbedRegistryNames.end());
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(answer["registry"], json(ours));
  ASSERT_EQ(answer["loads"].size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(embed_registry_knows(names[i]), answer["loads"][i].get<bool>()) << "'" << names[i] << "'";
  }
}

}  // namespace
}  // namespace norvix
