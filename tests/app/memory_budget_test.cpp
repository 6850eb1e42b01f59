/*
 * Follows a memory budget from its text to the process-wide Metal pool fraction: the text becomes
 * MiB, is divided by the total memory, clamped to 0.5 to 0.98, then stored and logged. Parsing and
 * division are checked as plain functions, the applying step through a log file that is read back.
 * The fraction outlives a test, so those that change it put it back to 0.9.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log_setup.h"
#include "app/memory_budget.h"
#include "base/metal_pool.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

TEST(MemoryBudget, UnitsRoundingAndFloor) {
  struct Case {
    std::string_view value;
    std::uint64_t mib;
  };
  // "gb" counts in thousands and "g" or "GiB" in 1024s: 24gb is 24 * 1000 = 24000, 24g is 24 *
  // 1024 = 24576. A bare number is MiB, blanks are ignored even between digits, and results below
  // 512 are raised to 512.
  const Case cases[] = {
      {"24gb", 24000},      {"24 GiB", 24576},    {"24g", 24576},   {"24G", 24576},
      {"2 4 g", 24576},     {"8192", 8192},       {"8192mb", 8192}, {"8192 MiB", 8192},
      {"8192m", 8192},      {"100", 512},         {"0.5g", 512},    {"1.5g", 1536},
      {"  16g\t", 16384},   {"1000.5", 1001} /* half away from zero */,     {"+2g", 2048},    {"1e3", 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_memory_budget_mib(c.value), std::optional<std::uint64_t>(c.mib)) << c.value;
  }
}

TEST(MemoryBudget, InvalidValues) {
  // Zero and negative amounts are refused rather than raised to the floor. 1e400 and 1e-400 lie
  // outside the range of a double, and "24gbg" shows that just one unit is taken off.
  for (std::string_view bad : {"", "   ", "0", "0g", "-4g", "abc", "inf", "infg", "nan", "g", "gb", "24b",
                               "24kb", "1e400", "1e-400", "24gbg", "++4", "0x10", "4 tb"}) {
    EXPECT_EQ(parse_memory_budget_mib(bad), std::nullopt) << bad;
  }
}

TEST(MemoryBudget, HugeValuesClampInsteadOfOverflowing) {
  // 18446744073709551616 is 2^64, one more than the result type holds. The lower bound is loose on
  // purpose, as the exact clamped value does not matter once the fraction reaches its ceiling.
  for (std::string_view huge : {"1e30g", "1e308gib", "18446744073709551616", "9e18"}) {
    const auto mib = parse_memory_budget_mib(huge);
    ASSERT_TRUE(mib) << huge;
    EXPECT_GE(*mib, std::uint64_t{9000000000000000}) << huge;
    EXPECT_DOUBLE_EQ(memory_pool_fraction_for(*mib, 32768), 0.98);
  }
}

TEST(MemoryBudget, FractionFromBudgetAndTotal) {
  EXPECT_NEAR(memory_pool_fraction_for(24000, 32768), 24000.0 / 32768.0, 1e-12);
  EXPECT_DOUBLE_EQ(memory_pool_fraction_for(512, 16384), 0.5);      // raised to the floor
  EXPECT_DOUBLE_EQ(memory_pool_fraction_for(65536, 32768), 0.98);   // lowered to the ceiling
  EXPECT_DOUBLE_EQ(memory_pool_fraction_for(800, 0), 800.0 / 1024);  // total at least 1024
}

// Captures the log file of one test, with everything at info and above.
class BudgetLog : public ::testing::Test {
 protected:
  BudgetLog() {
    log::LogOutput out;
    out.filter = *log::LogFilter::parse("info");
    out.console = nullptr;
    out.file = dir_ / "log";
    guard_ = std::move(*log::install_logging(std::move(out)));
    set_metal_memory_pool_fraction(0.9);
  }
  ~BudgetLog() override { set_metal_memory_pool_fraction(0.9); }
  // Dropping the guard first ends the capture so that the file can be read whole. Call it after
  // the code under test, since later lines are not recorded.
  nlohmann::json only_line() {
    guard_ = log::LogGuard();
    const std::string text = test::read_file(dir_ / "log");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    return nlohmann::json::parse(text.substr(0, text.find('\n')));
  }

  // Declared before guard_ so that the folder is removed after logging into it has ended.
  test::TempDir dir_;
  log::LogGuard guard_;
};

TEST_F(BudgetLog, AppliedValueSetsTheFractionAndLogsIt) {
  // 24000 / 32768 = 0.732421875, which the log line rounds to 0.73.
  EXPECT_NEAR(*apply_model_memory_budget("24gb", 32768), 0.732421875, 1e-12);
  EXPECT_DOUBLE_EQ(metal_memory_pool_fraction(), 0.732421875);
  const auto line = only_line();
  EXPECT_EQ(line["level"], "INFO");
  EXPECT_EQ(line["target"], "tarvel::inference_limits");
  EXPECT_EQ(line["fields"]["message"],
            "OLLAMA_MAX_MEMORY/VESMAR_MAX_MODEL_MEMORY=24gb → Metal pool fraction 0.73 (total RAM ~32768 MiB)");
}

TEST_F(BudgetLog, InvalidValueOnlyWarns) {
  EXPECT_EQ(apply_model_memory_budget("-4g", 32768), std::nullopt);
  EXPECT_DOUBLE_EQ(metal_memory_pool_fraction(), 0.9);
  const auto line = only_line();
  EXPECT_EQ(line["level"], "WARN");
  EXPECT_EQ(line["fields"]["message"], "ignored invalid OLLAMA_MAX_MEMORY: -4g");
}

TEST_F(BudgetLog, FromEnvironmentFirstNonBlankVariableWins) {
  test::ScopedEnv env;
  env.set("OLLAMA_MAX_MEMORY", "   ").set("VESMAR_MAX_MODEL_MEMORY", " 100 ");
  // The total here is that of the machine running the test, so the resulting fraction is not
  // compared.
  ASSERT_TRUE(apply_model_memory_budget_from_env());
  EXPECT_NE(only_line()["fields"]["message"].get<std::string>().find("=100 → "), std::string::npos);
}

TEST(MemoryBudgetEnv, NothingSetChangesNothing) {
  test::ScopedEnv env;
  // One variable unset and the other empty: both count as no budget.
  env.set("OLLAMA_MAX_MEMORY", std::nullopt).set("VESMAR_MAX_MODEL_MEMORY", "");
  set_metal_memory_pool_fraction(0.7);
  EXPECT_EQ(apply_model_memory_budget_from_env(), std::nullopt);
  EXPECT_DOUBLE_EQ(metal_memory_pool_fraction(), 0.7);
  set_metal_memory_pool_fraction(0.9);
}

TEST(MetalPool, ClampsAndNeverTouchesTheEnvironment) {
  test::ScopedEnv env;
  env.set(kMetalMemoryPoolEnvVar, std::nullopt);
  const std::pair<double, double> cases[] = {{0.1, 0.5}, {0.75, 0.75}, {1.5, 0.98}, {-INFINITY, 0.5}};
  for (const auto& [in, out] : cases) {
    set_metal_memory_pool_fraction(in);
    EXPECT_DOUBLE_EQ(metal_memory_pool_fraction(), out) << in;
  }
  // NaN compares false with both limits, so a plain clamp would let it through. It must end at the
  // lower limit.
  set_metal_memory_pool_fraction(NAN);
  EXPECT_DOUBLE_EQ(metal_memory_pool_fraction(), 0.5);
  set_metal_memory_pool_fraction(0.7);
  EXPECT_EQ(metal_memory_pool_size_text(), "0.7");
  EXPECT_EQ(std::getenv(kMetalMemoryPoolEnvVar), nullptr);
  set_metal_memory_pool_fraction(0.9);
}

}  // namespace
}  // namespace norvix
