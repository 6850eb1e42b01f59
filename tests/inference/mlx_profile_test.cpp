/*
 * Checks the MLX profile layer: its JSON writer and reader, the KV cap for known Q4 models, and
 * the layering that yields an effective or candidate profile. A stored profile comes from the
 * cache, is completed by the IPC preferences and limited by a policy that depends on free memory,
 * and the result can then lower the tuning ceiling. Free memory is passed in as a function, so the
 * expected caps do not depend on the machine.
 */
#include "inference/mlx_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "inference/mlx_tuning_ceiling.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

// The cells are process-wide: every test starts from empty ones.
class MlxProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Clears both cells because an effective profile draws on both: a leftover preference would fill
  // in KV settings that another test expects to be absent.
  static void reset() {
    replace_mlx_profile_cache({});
    store_mlx_ipc_prefs({});
  }
};

// Captures the number by value, so the returned function stays valid after this call ends.
AvailableMemoryFn memory(std::uint64_t mib) {
  return [mib] { return mib; };
}

constexpr std::string_view kQwenQ4 = "mlx-community/Qwen3.6-35B-A3B-4bit";

TEST_F(MlxProfileTest, WriterKeepsKeyOrderAndLeavesAbsentOptionsOut) {
  // deepThinkingEnabled is a plain bool with no absent state, so even a default profile writes it.
  EXPECT_EQ(*mlx_model_profile_to_json({}), R"({"deepThinkingEnabled":false})");

  MlxModelProfileStored p;
  p.speed_mode_enabled = true;
  p.max_tokens = 2048;
  p.max_kv_size = 8192;
  // The largest 64-bit value. It would come out as 18446744073709551616 if the writer passed it
  // through a double.
  p.random_seed = 18446744073709551615ull;
  p.deep_thinking_enabled = true;
  MlxTuningRunMeta meta;
  meta.tuned_at_ms = 1700000000000;
  meta.max_tokens = 64;
  // JSON has no NaN, so the member is written as null. The round trip below swaps in 12.5, because
  // NaN would not compare equal even to itself.
  meta.best_generation_tps = std::nan("");
  meta.app_version = "1.0.6";
  p.tuning_run_meta = meta;
  EXPECT_EQ(*mlx_model_profile_to_json(p),
            R"({"maxKvSize":8192,"randomSeed":18446744073709551615,"maxTokens":2048,)"
            R"("tuningRunMeta":{"tunedAtMs":1700000000000,"maxTokens":64,"useStream":true,)"
            R"("bestGenerationTps":null,"appVersion":"1.0.6"},"deepThinkingEnabled":true,"speedModeEnabled":true})");

  // The non-finite speed reads back as absent; everything else round-trips.
  p.tuning_run_meta->best_generation_tps = 12.5;
  EXPECT_EQ(*parse_mlx_model_profile(*mlx_model_profile_to_json(p)), p);
}

TEST_F(MlxProfileTest, WriterRefusesZeroKvSizeAndThreadCount) {
  MlxModelProfileStored p;
  // The writer is stricter than the reader, which accepts a cpuThreadCount of 0. The KV size is
  // set to a valid 1 before the thread count becomes 0, so each refusal has a single cause.
  p.max_kv_size = 0;
  EXPECT_FALSE(mlx_model_profile_to_json(p).ok());
  p.max_kv_size = 1;
  p.cpu_thread_count = 0;
  EXPECT_FALSE(mlx_model_profile_to_json(p).ok());
  p.cpu_thread_count = 4;
  EXPECT_TRUE(mlx_model_profile_to_json(p).ok());
}

TEST_F(MlxProfileTest, ReaderRefusesTheWholeDocumentOnOneBadMember) {
  // Each text breaks one rule. Duplicates are refused at the top level and inside tuningRunMeta,
  // even when both values agree. The two large numbers are 2^32 and 2^64, one past what their
  // fields hold. The plain bool deepThinkingEnabled refuses null, although the optional members
  // accept it.
  const char* bad[] = {
      R"({"tuningRunMeta":{"tunedAtMs":1}})",  // maxTokens and useStream missing
      R"({"kvBits":4,"kvBits":8})",
      R"({"tuningRunMeta":{"tunedAtMs":1,"maxTokens":64,"useStream":true,"useStream":true}})",
      R"({"kvBits":"4"})",
      R"({"kvBits":4.5})",
      R"({"kvBits":-1})",
      R"({"maxKvSize":4294967296})",
      R"({"randomSeed":18446744073709551616})",
      R"({"deepThinkingEnabled":null})",
      R"({"speedModeEnabled":"yes"})",
      R"({"tuningRunMeta":[]})",
      R"([8192])",
      R"({"kvBits":4)",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(parse_mlx_model_profile(text).ok()) << text;
    // The lenient reader turns a refusal into the default profile, so no member read before the
    // bad one survives.
    EXPECT_EQ(parse_mlx_model_profile_or_empty(text), MlxModelProfileStored{}) << text;
  }
}

TEST_F(MlxProfileTest, ReaderAcceptsMissingNullAndUnknownKeys) {
  // Null means unset for an optional member, and an unknown key is skipped. 4294967295 is the
  // largest accepted maxKvSize, one below the value refused above.
  const auto p = parse_mlx_model_profile(
      R"({"kvBits":null,"maxKvSize":4294967295,"future":{"x":1},"tuningRunMeta":null,)"
      R"("cpuThreadCount":0,"speedModeEnabled":false})");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_FALSE(p->kv_bits.has_value());
  EXPECT_EQ(p->max_kv_size, 4294967295u);
  EXPECT_FALSE(p->tuning_run_meta.has_value());
  EXPECT_EQ(p->cpu_thread_count, 0u);  // kept as read; requests treat it as unset
  EXPECT_EQ(p->speed_mode_enabled, false);
  EXPECT_FALSE(p->deep_thinking_enabled);
  EXPECT_EQ(*parse_mlx_model_profile("{}"), MlxModelProfileStored{});
}

TEST_F(MlxProfileTest, QuantizedKvModeTable) {
  struct Case {
    std::optional<bool> speed;
    std::string key;
    std::uint64_t available;
    std::string mode;
    std::optional<std::uint32_t> cap;
  };
  const std::string other = "mlx-community/Llama-3.2-3B-Instruct-4bit";
  // The cap grows with free memory up to the model's own limit: 20000 MiB gives 4096, 30000 gives
  // 6144, and 40000 gives 8192 for Gemma, while Qwen stays at its 6144. Switching speed mode on
  // does not force a cap on a model that is no Q4 target.
  const Case cases[] = {
      {std::nullopt, std::string(kQwenQ4), 20000, "auto_target_q4", 4096},
      {std::nullopt, std::string(kQwenQ4), 30000, "auto_target_q4", 6144},
      {std::nullopt, std::string(kQwenQ4), 40000, "auto_target_q4", 6144},
      {std::nullopt, "gemma-4-31b-it-q4", 30000, "auto_target_q4", 6144},
      {std::nullopt, "gemma-4-31b-it-q4", 40000, "auto_target_q4", 8192},
      {std::nullopt, other, 20000, "auto_not_target", std::nullopt},
      {true, std::string(kQwenQ4), 20000, "manual_on", 4096},
      {true, other, 20000, "manual_on_ignored_not_target_q4", std::nullopt},
      {false, std::string(kQwenQ4), 20000, "manual_off", std::nullopt},
      {false, other, 20000, "manual_off", std::nullopt},
  };
  for (const Case& c : cases) {
    MlxModelProfileStored stored;
    stored.speed_mode_enabled = c.speed;
    // The policy finds the speed switch through the cached profile, so each case overwrites the
    // entry for its key before resolving.
    cache_mlx_model_profile(c.key, stored);
    const QuantizedKvPolicy policy = resolve_quantized_kv_mode(c.key, std::nullopt, memory(c.available));
    EXPECT_EQ(policy.mode, c.mode) << c.key;
    EXPECT_EQ(policy.kv_cap, c.cap) << c.key << " " << c.available;
    EXPECT_EQ(policy.apply_cap, c.cap.has_value()) << c.key;
    // Being a target follows from the name alone: with speed mode off, the Qwen key is still a
    // target although no cap applies.
    EXPECT_EQ(policy.target_q4, c.key != other) << c.key;
  }
  // The second text is tested when the key names no target.
  EXPECT_TRUE(resolve_quantized_kv_mode("my-model", "/models/glm-4.7-flash-4bit", memory(50000)).target_q4);
}

TEST_F(MlxProfileTest, Q4TargetDetection) {
  // A match ignores case and needs family, variant and 4-bit marker together: the 8bit Qwen, the
  // 30b Qwen and the GLM name without "flash" each miss one and get no cap.
  const std::pair<std::optional<std::string_view>, std::optional<std::uint32_t>> cases[] = {
      {"Qwen3-35B-A3B-Q4_K_M", 6144}, {"qwen3.5-35b-a3b-4bit", 6144}, {"Qwen3-35B-A3B-8bit", std::nullopt},
      {"gemma4-26b-4bit", 8192},      {"GLM4.7-Flash-Q4", 8192},      {"glm-4.7-4bit", std::nullopt},
      {"qwen3-30b-a3b-4bit", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& [text, cap] : cases) EXPECT_EQ(q4_target_kv_cap(text), cap) << text.value_or("<none>");
}

TEST_F(MlxProfileTest, EffectiveProfileLayersStoredPrefsAndPolicy) {
  // In order: KV bits, KV group size and the quantized KV start, the same order in which
  // EffectiveMlxProfile begins.
  store_mlx_ipc_prefs({4, 64, 256});

  // A Q4 target with 20000 MiB free: the cap, or the stored size when smaller.
  EXPECT_EQ(resolve_effective_mlx_profile(kQwenQ4, std::nullopt, memory(20000)).max_kv_size, 4096u);
  MlxModelProfileStored stored;
  stored.max_kv_size = 2048;
  stored.kv_bits = 8;
  stored.cpu_thread_count = 6;
  stored.random_seed = 7;
  cache_mlx_model_profile(std::string(kQwenQ4), stored);
  EffectiveMlxProfile e = resolve_effective_mlx_profile(kQwenQ4, std::nullopt, memory(20000));
  // The stored 8 bits beat the preferred 4, while 64 and 256 come from the preferences because the
  // profile leaves them unset. 2048 lies under the cap of 4096 and stands; 6 threads and seed 7
  // are the stored ones.
  EXPECT_EQ(e, (EffectiveMlxProfile{8, 64, 256, 2048, 6, 7}));

  // A stored 0 is no setting: the cap stands and no thread count is sent.
  stored.max_kv_size = 0;
  stored.cpu_thread_count = 0;
  cache_mlx_model_profile(std::string(kQwenQ4), stored);
  e = resolve_effective_mlx_profile(kQwenQ4, std::nullopt, memory(20000));
  EXPECT_EQ(e.max_kv_size, 4096u);
  EXPECT_FALSE(e.cpu_thread_count.has_value());

  // Speed mode off: no cap.
  stored.speed_mode_enabled = false;
  // Well above the 4096 cap for this memory, so it comes through whole only if the cap is really
  // off.
  stored.max_kv_size = 30000;
  cache_mlx_model_profile(std::string(kQwenQ4), stored);
  EXPECT_EQ(resolve_effective_mlx_profile(kQwenQ4, std::nullopt, memory(20000)).max_kv_size, 30000u);

  // "Default" and "" never read a stored profile; the preferences still apply.
  cache_mlx_model_profile("Default", stored);
  cache_mlx_model_profile("", stored);
  // The cached profile holds 8 bits and seed 7, so a result with 4 bits and no seed shows that it
  // was not read.
  for (std::string_view key : {"Default", ""}) {
    EXPECT_EQ(resolve_effective_mlx_profile(key, std::nullopt, memory(20000)),
              (EffectiveMlxProfile{4, 64, 256, std::nullopt, std::nullopt, std::nullopt}));
  }

  // Gemma 4 never gets KV quantization, by key or by path.
  EXPECT_EQ(resolve_effective_mlx_profile("google/gemma-4-e4b", std::nullopt, memory(20000)).kv_bits, std::nullopt);
  // The key names no family here, so only the path can reveal Gemma 4.
  e = resolve_effective_mlx_profile("local", "/models/gemma4/x", memory(20000));
  EXPECT_FALSE(e.kv_bits || e.kv_group_size || e.quantized_kv_start);
}

TEST_F(MlxProfileTest, CandidateOverrides) {
  store_mlx_ipc_prefs({4, std::nullopt, std::nullopt});
  MlxProfileOverrides o;
  o.max_kv_size = 20000;
  o.kv_bits = 8;
  o.cpu_thread_count = 0;
  o.random_seed = 3;
  const EffectiveMlxProfile e = resolve_candidate_mlx_profile("some-model", o, memory(20000));
  // The requested 20000 is cut to 8192 although this key is no Q4 target, so candidates have a
  // limit of their own.
  EXPECT_EQ(e.max_kv_size, 8192u);
  EXPECT_EQ(e.kv_bits, 8u);
  EXPECT_FALSE(e.cpu_thread_count.has_value());
  EXPECT_EQ(e.random_seed, 3u);
  // The Gemma 4 rule beats even an explicit override of 8 bits.
  EXPECT_FALSE(resolve_candidate_mlx_profile("gemma-4-it", o, memory(20000)).kv_bits.has_value());
}

TEST_F(MlxProfileTest, TuningCeiling) {
  const AppleSiliconConfig hw = apple_silicon_config_for("Apple M3 Max", 36ull << 30, 0.9);
  EXPECT_EQ(mlx_tuning_ceiling_for(hw, {}), (MlxTuningCeilingSnapshot{4096, 2, 1, 12}));
  EffectiveMlxProfile eff;
  eff.max_kv_size = 2048;
  eff.cpu_thread_count = 64;
  // An effective profile can lower a ceiling but not raise it: 2048 replaces 4096, while 64
  // threads leave the limit at 12.
  EXPECT_EQ(mlx_tuning_ceiling_for(hw, eff), (MlxTuningCeilingSnapshot{2048, 2, 1, 12}));

  // A stored 0 never reaches the ceiling: it resolves as unset.
  MlxModelProfileStored zero;
  zero.max_kv_size = 0;
  cache_mlx_model_profile("m", zero);
  const auto from_zero = mlx_tuning_ceiling_for(hw, resolve_effective_mlx_profile("m", std::nullopt, memory(1)));
  EXPECT_EQ(from_zero.max_kv_size_cap, 4096u);

  const auto j = mlx_tuning_ceiling_to_json({4096, 2, 1, 12});
  EXPECT_EQ(j.dump(), R"({"maxKvSizeCap":4096,"maxParallelSlots":2,"maxBatchSize":1,"mlxCpuThreadsCap":12})");
}

TEST_F(MlxProfileTest, FingerprintAndMemory) {
  test::TempDir dir;
  test::write_file(dir / "w.safetensors", "12345");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "w.safetensors").c_str(), &st), 0);
  // The fingerprint is the size in bytes, a dash and the modification time in whole seconds, so
  // the five bytes written above give "5-". Blanks around the path are trimmed first, and a path
  // of blanks alone gives none.
  EXPECT_EQ(model_fingerprint("  " + (dir / "w.safetensors").string() + " "),
            "5-" + std::to_string(st.st_mtim.tv_sec));
  EXPECT_EQ(model_fingerprint((dir / "missing").string()), std::nullopt);
  EXPECT_EQ(model_fingerprint("   "), std::nullopt);

  const auto [total, available] = system_memory_mib();
  EXPECT_GT(total, 0u);
  EXPECT_LE(available, total);
}

}  // namespace
}  // namespace norvix
