/*
 * Checks how upgrade states, version detections and the stack version probe behave, mostly against
 * a real store in a temporary folder. The fixture gives the registry a callback that returns the
 * store, so the tests can write through the registry and compare what it holds in memory with the
 * stored row. A detector check turns a changed fingerprint into an event and a new state, and the
 * tests read those events back by phase. The version probe does not touch the store: it runs small
 * shell scripts in the interpreter's place, then a real interpreter.
 */
#include "inference/upgrade_registry.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "inference/mlx_stack_versions.h"
#include "storage/app_store.h"
#include "support/store_queries.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

class UpgradeRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_app_store(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    store_ = std::move(opened).value();
  }
  // The limit of 1000 leaves room for the 60 canary events one test adds. Rows keep the order of
  // the listing, newest first, which is why found[0] is the latest detection below.
  std::vector<UpgradeEventRecord> detections() {
    std::vector<UpgradeEventRecord> out;
    auto all = list_upgrade_events(*store_, std::string("default"), 1000);
    EXPECT_TRUE(all.ok());
    for (auto& e : *all)
      if (e.phase == "detector") out.push_back(e);
    return out;
  }

  test::TempDir dir_;
  std::shared_ptr<AppStore> store_;
  // The lambda reads store_ at each call, so the registry can be built before SetUp opens the
  // store.
  UpgradeStateRegistry registry_{[this] { return store_; }};
};

TEST(UpgradeStatusTest, NamesFamiliesAndIds) {
  EXPECT_EQ(upgrade_status_name(UpgradeStatus::Idle), "IDLE");
  EXPECT_EQ(upgrade_status_name(UpgradeStatus::RecoveryVerified), "RECOVERY_VERIFIED");
  EXPECT_EQ(normalize_family_key("  Qwen\t"), "qwen");
  EXPECT_EQ(normalize_family_key(" \n "), std::nullopt);
  const auto id = new_upgrade_id();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_TRUE(id.starts_with("upg_"));
  // 36 characters are the 4 of the prefix and 32 lower-case hex digits: a UUID without its dashes,
  // so its version digit is the 13th, at offset 12 behind the prefix.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(id[4 + 12], '4');  // the version digit
  EXPECT_NE(new_upgrade_id(), id);
  EXPECT_EQ(stack_fingerprint_of("0.30.4", std::nullopt), "app:1.0.6|mlx:0.30.4|mlx_lm:unknown");
  // Intervals below a minute are raised to 60 seconds; 61 passes unchanged, so this is a floor and
  // not a rounding.
  EXPECT_EQ(effective_detector_interval(std::chrono::seconds(10)), std::chrono::seconds(60));
  EXPECT_EQ(effective_detector_interval(std::chrono::seconds(60)), std::chrono::seconds(60));
  EXPECT_EQ(effective_detector_interval(std::chrono::seconds(61)), std::chrono::seconds(61));
}

TEST_F(UpgradeRegistryTest, StatesAreKeyedByNormalizedFamilyAndKeepTheirId) {
  const auto first = registry_.set_state(" Qwen ", UpgradeStatus::PreflightRunning, "preflight", std::nullopt, "upg_given");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->model_family, "qwen");
  EXPECT_EQ(first->upgrade_id, "upg_given");
  const auto next = registry_.set_state("QWEN", UpgradeStatus::CanaryFailed, "canary", "p95_regress", "upg_other");
  EXPECT_EQ(next->upgrade_id, "upg_given");  // a later step of the same upgrade
  EXPECT_EQ(next->status, "CANARY_FAILED");
  EXPECT_EQ(registry_.read("qwen"), next);
  EXPECT_EQ(get_upgrade_state_row(*store_, "qwen")->value(), *next);

  // The error summary is cleared by a step that gives none.
  EXPECT_EQ(registry_.set_state("qwen", UpgradeStatus::Stable, "rollout", std::nullopt)->error_summary, std::nullopt);

  EXPECT_EQ(registry_.set_state("   ", UpgradeStatus::Stable, "x", std::nullopt), std::nullopt);
  EXPECT_EQ(registry_.read("   "), std::nullopt);
  EXPECT_EQ(query_int(*store_, "SELECT COUNT(*) FROM upgrade_state"), 1);

  // Without a store (the command line) states live in memory only.
  UpgradeStateRegistry memory_only{[] { return std::shared_ptr<AppStore>(); }};
  const auto fresh = memory_only.set_state("glm", UpgradeStatus::SafeMode, "autonomous_degrade", std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->upgrade_id.size(), 36u);
  EXPECT_EQ(memory_only.read("glm"), fresh);
  EXPECT_EQ(*get_upgrade_state_row(*store_, "glm"), std::nullopt);

  // A failed row write leaves the registry ahead and never fails the step.
  exec_sql(*store_, "DROP TABLE upgrade_state");
  const auto ahead = registry_.set_state("qwen", UpgradeStatus::SafeMode, "autonomous_degrade", std::nullopt);
  ASSERT_TRUE(ahead);
  EXPECT_EQ(registry_.read("qwen"), ahead);

}

TEST_F(UpgradeRegistryTest, ConcurrentWritersLeaveRowAndRegistryEqual) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 15; ++i) {
        const auto stage = "w" + std::to_string(t) + "_" + std::to_string(i);
        if (i % 3 == 0) {
          // persist takes a finished record with its own id, while set_state keeps the family's
          // current id. Each stage is unique to one write, so a row and a registry entry left by
          // different writes compare unequal.
          registry_.persist({"upg_" + stage, "llama", "STABLE", stage, std::nullopt, static_cast<std::uint64_t>(i)});
        } else {
          registry_.set_state("Llama", UpgradeStatus::RolloutRunning, stage, stage);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  // Which of the 90 writes comes last is open, but the row and the registry must agree on it. They
  // would not if two writers could update memory in one order and the row in the other.
  EXPECT_EQ(get_upgrade_state_row(*store_, "llama")->value(), registry_.read("llama").value());
}

TEST_F(UpgradeRegistryTest, DetectorRecordsOnlyChangesAndFindsThePreviousBehindNewerEvents) {
  // First check on a fresh store: previous is null.
  const auto first = run_upgrade_detector_check(registry_, *store_, "default", "app:1.0.6|mlx:1|mlx_lm:1");
  ASSERT_TRUE(first);
  auto found = detections();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].detail_json, R"({"fingerprint":"app:1.0.6|mlx:1|mlx_lm:1","previous":null})");
  EXPECT_EQ(found[0].upgrade_id, *first);
  const auto state = registry_.read("default").value();
  EXPECT_EQ(state.status, "UPGRADE_DETECTED");
  EXPECT_EQ(state.stage, "detector");
  EXPECT_EQ(state.upgrade_id, *first);
  EXPECT_EQ(get_upgrade_state_row(*store_, "default")->value(), state);

  EXPECT_EQ(run_upgrade_detector_check(registry_, *store_, "default", "app:1.0.6|mlx:1|mlx_lm:1"), std::nullopt);
  EXPECT_EQ(detections().size(), 1u);

  // More than 50 newer events of the family do not hide the last detection.
  for (int i = 0; i < 60; ++i) {
    // Stamps from now_ms() + 1 upwards make these events later than the detection even when the
    // loop starts in the same millisecond.
    ASSERT_TRUE(append_upgrade_event(*store_, {*first, "default", "canary", "ok", std::nullopt, now_ms() + 1 + i}).ok());
  }
  EXPECT_EQ(run_upgrade_detector_check(registry_, *store_, "default", "app:1.0.6|mlx:1|mlx_lm:1"), std::nullopt);
  const auto second = run_upgrade_detector_check(registry_, *store_, "default", "app:1.0.6|mlx:2|mlx_lm:unknown");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  found = detections();
  ASSERT_EQ(found.size(), 2u);
  // found[0] is the second detection; its previous fingerprint must come from the first one, past
  // the 60 canary events.
  const auto detail = nlohmann::json::parse(found[0].detail_json.value());
  EXPECT_EQ(detail["previous"], "app:1.0.6|mlx:1|mlx_lm:1");
  EXPECT_EQ(registry_.read("default")->upgrade_id, *second);
}

TEST_F(UpgradeRegistryTest, DetectorThreadChecksAtOnceAndStopsWhenDestroyed) {
  std::mutex mu;
  std::condition_variable cv;
  int probes = 0;
  {
    UpgradeDetector detector(
        registry_, [this] { return store_; },
        [&] {
          std::lock_guard lock(mu);
          ++probes;
          cv.notify_all();
          return std::string("app:1.0.6|mlx:9|mlx_lm:9");
        },
        "default", std::chrono::seconds(3600));
    // Declared after the detector, so the lock is released before the detector is destroyed and
    // cannot hold up a probe that its destructor waits for.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return probes == 1; });
  }  // the hour-long wait ends with the detector
  EXPECT_EQ(probes, 1);
  // The wait above ends once the probe has been counted, perhaps before its result is stored; the
  // destructor has to let the running check finish for this event to exist.
  EXPECT_EQ(detections().size(), 1u);
}

TEST(MlxStackVersionsTest, ReadsVersionsAndStopsAHungProbe) {
  const std::string python = test::test_python();
  test::TempDir dir;
  // A fake interpreter that prints the versions it would find.
  const auto write_exec = [&](const std::string& name, const std::string& body) {
    const auto path = dir / name;
    std::ofstream(path) << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  const auto both = write_exec(
      "both", "#!/bin/sh\necho '{\"python\":\"3.11.2\",\"mlx\":\" 0.30.4 \",\"mlx_lm\":\"0.30.2\",\"mlx_vlm\":null,"
              "\"transformers\":\"4.57.1\"}'\n");
  const auto one = write_exec("one", "#!/bin/sh\necho '{\"mlx\":null,\"mlx_lm\":\"0.31.0\"}'\n");
  // Valid JSON does not count when the exit code is not 0.
  const auto failing = write_exec("failing", "#!/bin/sh\necho '{\"mlx\":\"1.0\"}'\nexit 1\n");
  const auto garbage = write_exec("garbage", "#!/bin/sh\necho 0.30.4\necho 0.30.2\n");
  // exec puts sleep in the shell's place, so the process to stop is the probe's direct child.
  const auto hung = write_exec("hung", "#!/bin/sh\nexec sleep 1000\n");
  using std::chrono::milliseconds;
  // The fields run mlx, mlx_lm, python, mlx_vlm, transformers. The padded 0.30.4 comes back
  // trimmed, and null becomes an empty optional; in the next check a missing key does the same.
  EXPECT_EQ(probe_mlx_stack_versions_with(both, milliseconds(20000)),
            (MlxStackVersions{"0.30.4", "0.30.2", "3.11.2", std::nullopt, "4.57.1"}));
  EXPECT_EQ(probe_mlx_stack_versions_with(one, milliseconds(20000)), (MlxStackVersions{std::nullopt, "0.31.0", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(probe_mlx_stack_versions_with(failing, milliseconds(20000)), MlxStackVersions{});
  EXPECT_EQ(probe_mlx_stack_versions_with(garbage, milliseconds(20000)), MlxStackVersions{});
  EXPECT_EQ(probe_mlx_stack_versions_with(hung, milliseconds(200)), MlxStackVersions{});
  EXPECT_EQ(probe_mlx_stack_versions_with((dir / "missing").string(), milliseconds(2000)), MlxStackVersions{});

  // The real script against a real interpreter answers what importlib finds.
  const auto real = probe_mlx_stack_versions_with(python, milliseconds(60000));
  EXPECT_TRUE(real.mlx.has_value());
  EXPECT_TRUE(real.mlx_lm.has_value());
  EXPECT_TRUE(real.python.has_value());
  EXPECT_TRUE(real.transformers.has_value());
}

}  // namespace
}  // namespace norvix
