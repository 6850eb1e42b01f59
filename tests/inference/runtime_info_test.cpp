// The package-versions cache of the runtime report: one probe per interpreter
// and 44 seconds, failures cached too, and the report's record order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "inference/python_interpreter.h"
#include "inference/runtime_info.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

// A stand-in interpreter: notes each start in `log`, then runs `rest`.
std::string fake_python(const test::TempDir& dir, const std::string& name, const std::string& rest) {
  const auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\necho start >> '" << (dir / (name + ".log")).string() << "'\n" << rest;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

std::size_t starts(const test::TempDir& dir, const std::string& name) {
  std::ifstream in(dir / (name + ".log"));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(StackVersionsCacheTest, OneProbePerInterpreterFailuresIncluded) {
  test::TempDir dir;
  reset_stack_versions_cache();
  const auto good = fake_python(dir, "good", "echo '{\"mlx\":\"0.30.4\",\"mlx_lm\":\"0.30.2\"}'\n");
  const auto hung = fake_python(dir, "hung", "exec sleep 1000\n");
  using std::chrono::milliseconds;

  const MlxStackVersions found{"0.30.4", "0.30.2", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(cached_mlx_stack_versions(good, milliseconds(20000)), found);
  EXPECT_EQ(cached_mlx_stack_versions(good, milliseconds(20000)), found);
  EXPECT_EQ(starts(dir, "good"), 1u);

  // A hung probe ends at its deadline; its empty answer is kept like any other.
  EXPECT_EQ(cached_mlx_stack_versions(hung, milliseconds(300)), MlxStackVersions{});
  EXPECT_EQ(cached_mlx_stack_versions(hung, milliseconds(300)), MlxStackVersions{});
  EXPECT_EQ(starts(dir, "hung"), 1u);

  // Another interpreter replaces the entry; the interpreter caches' reset empties it.
  EXPECT_EQ(cached_mlx_stack_versions(good, milliseconds(20000)), found);
  EXPECT_EQ(starts(dir, "good"), 2u);
  reset_python_runtime_caches();
  EXPECT_EQ(cached_mlx_stack_versions(good, milliseconds(20000)), found);
  EXPECT_EQ(starts(dir, "good"), 3u);
  reset_stack_versions_cache();
}

TEST(StackVersionsCacheTest, ReportOrderAndOptionalMembers) {
  InferenceRuntimeInfo info;
  info.route_metrics = nlohmann::ordered_json::object();
  info.kv_bits_active = 4;
  auto json = inference_runtime_info_json(info);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys.front(), "modelPathConfigured");
  EXPECT_EQ(keys.back(), "speedModeReason");  // effectiveMaxKv left out while absent
  EXPECT_EQ(json["kvBitsActive"], 4);
  EXPECT_TRUE(json["kvGroupSizeActive"].is_null());
  info.effective_max_kv = 4096;
  EXPECT_EQ(inference_runtime_info_json(info)["effectiveMaxKv"], 4096);
}

}  // namespace
}  // namespace norvix
