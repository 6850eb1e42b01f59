// The memory preflight's advice on one fixed machine (24 GiB, the real budget
// rule: the MLX limit's share, capped by the memory kept for the system; a
// load may take 82 % of the memory free now). Every remedy a refusal names is
// then followed exactly, and the load must pass; one MiB or one percent short
// of it, the load is still refused.
#include "engine/memory_refusal.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "system/hardware_profile.h"

namespace norvix {
namespace {

MemoryFigures machine(std::uint64_t model, std::uint64_t others, double fraction, std::uint64_t available) {
  MemoryFigures m;
  m.model_mib = model;
  m.slack_mib = 512;
  m.others_mib = others;
  m.total_mib = 24576;
  m.available_mib = available;
  m.fraction = fraction;
  m.highest_fraction = 0.98;
  m.budget = [](std::uint64_t total, double f) { return usable_metal_memory_mb(total, f); };
  return m;
}

struct Followed {
  bool unload;
  unsigned percent;       // 0: the limit stays
  std::uint64_t free_mib;  // 0: the memory free stays
  const char* chinese;    // its words in the Chinese refusal
};

MemoryFigures follow(MemoryFigures m, const Followed& f) {
  if (f.unload) m.others_mib = 0;
  if (f.percent) m.fraction = f.percent / 100.0;
  if (f.free_mib) m.available_mib = f.free_mib;
  return m;
}

TEST(MemoryPreflightTest, AdviceIsGivenOnlyWhenFollowingItPassesEveryCheck) {
  struct Case {
    const char* name;
    MemoryFigures figures;
    const char* english;  // the whole English refusal; empty: the load passes
    std::vector<Followed> advised;
  };
  const Case cases[] = {
      {"fits", machine(6000, 0, 0.5, 24000), "", {}},
      {"a higher limit fits both checks", machine(13000, 0, 0.5, 24000),
       "Preflight: this model needs about 13512 MiB (including about 512 MiB runtime slack), more than the load "
       "budget of about 12288 MiB (the MLX memory limit of 50% of 24576 MiB). Raise the MLX memory limit in "
       "Settings to at least 55% or pick a smaller checkpoint.",
       {{false, 55, 0, "将设置中的 MLX 内存上限调高到至少 55%"}}},
      // Unloading would fit the budget, but 13.4 GiB free allow 11252 MiB and
      // the model alone needs 11512: unloading alone is no advice, and neither
      // is a higher limit alone or freeing memory alone.
      {"unloading fits the budget, not the memory free", machine(11000, 4000, 0.6, 13722),
       "Preflight: this model needs about 15512 MiB (including about 512 MiB runtime slack and 4000 MiB for the "
       "models already loaded), more than the load budget of about 14745 MiB (the MLX memory limit of 60% of 24576 "
       "MiB). A load may also take only about 11252 MiB (82% of the 13722 MiB of memory free now). Raise the MLX "
       "memory limit in Settings to at least 64% and close other apps until about 18918 MiB of memory is free, "
       "unload the other models and close other apps until about 14040 MiB of memory is free or pick a smaller "
       "checkpoint.",
       {{false, 64, 18918, "将设置中的 MLX 内存上限调高到至少 64%，并关闭其他应用，直到可用内存约 18918 MiB"},
        {true, 0, 14040, "卸载其他已加载的模型，并关闭其他应用，直到可用内存约 14040 MiB"}}},
      {"unloading and a higher limit fit the budget, not the memory free", machine(13000, 8000, 0.5, 16000),
       "Preflight: this model needs about 21512 MiB (including about 512 MiB runtime slack and 8000 MiB for the "
       "models already loaded), more than the load budget of about 12288 MiB (the MLX memory limit of 50% of 24576 "
       "MiB). Even at the highest MLX memory limit with all memory free, a load here can have only about 20152 MiB, "
       "too little beside the models already loaded. A load may also take only about 13120 MiB (82% of the 16000 MiB of memory free now). Unload "
       "the other models, raise the MLX memory limit in Settings to at least 55% and close other apps until about "
       "16479 MiB of memory is free or pick a smaller checkpoint.",
       {{true, 55, 16479, "卸载其他已加载的模型，并将设置中的 MLX 内存上限调高到至少 55%，并关闭其他应用，直到可用内存约 16479 MiB"}}},
      {"within the budget, short of memory free; unloading helps", machine(6000, 6000, 0.9, 12000),
       "Preflight: this model needs about 12512 MiB, but a load may take only about 9840 MiB (82% of the 12000 MiB "
       "of memory free now). Unload the other models, close other apps until about 15259 MiB of memory is free or "
       "pick a smaller checkpoint.",
       {{true, 0, 0, "卸载其他已加载的模型"}, {false, 0, 15259, "关闭其他应用，直到可用内存约 15259 MiB"}}},
      {"within the budget, short of memory free; unloading does not help", machine(6000, 6000, 0.9, 7000),
       "Preflight: this model needs about 12512 MiB, but a load may take only about 5740 MiB (82% of the 7000 MiB "
       "of memory free now). Close other apps until about 15259 MiB of memory is free or pick a smaller checkpoint.",
       {{false, 0, 15259, "关闭其他应用，直到可用内存约 15259 MiB"}}},
      // At 90 % the budget holds 20480 MiB, but even with all 24576 MiB free a
      // load may take only 20152: no amount of memory freed can do.
      {"within the budget, more than 82 % of all memory", machine(19800, 0, 0.9, 22000),
       "Preflight: this model needs about 20312 MiB, but a load may take only about 18040 MiB (82% of the 22000 MiB "
       "of memory free now). It does not fit this machine's memory: even with all of this machine's 24576 MiB free, "
       "a load may take only about 20152 MiB (82% of it). Pick a smaller checkpoint.",
       {}},
      {"within the budget, more than 82 % of all memory beside the others", machine(15000, 4700, 0.9, 22000),
       "Preflight: this model needs about 20212 MiB, but a load may take only about 18040 MiB (82% of the 22000 MiB "
       "of memory free now). Even with all of this machine's 24576 MiB free, a load may take only about 20152 MiB "
       "(82% of it), too little beside the models already loaded. Unload the other models or pick a smaller "
       "checkpoint.",
       {{true, 0, 0, "卸载其他已加载的模型"}}},
      {"a higher limit holds it, no memory freed can", machine(19800, 0, 0.5, 22000),
       "Preflight: this model needs about 20312 MiB (including about 512 MiB runtime slack), more than the load "
       "budget of about 12288 MiB (the MLX memory limit of 50% of 24576 MiB). It does not fit this machine's "
       "memory: even with all of this machine's 24576 MiB free, a load may take only about 20152 MiB (82% of it). "
       "Pick a smaller checkpoint.",
       {}},
      {"larger than any limit allows", machine(21000, 0, 0.5, 24000),
       "Preflight: this model needs about 21512 MiB (including about 512 MiB runtime slack), more than the load "
       "budget of about 12288 MiB (the MLX memory limit of 50% of 24576 MiB). It does not fit this machine's "
       "memory: even at the highest MLX memory limit with all memory free, a load here can have only about 20152 "
       "MiB. Pick a smaller checkpoint.",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto english = memory_preflight_refusal(c.figures, true);
    const auto chinese = memory_preflight_refusal(c.figures, false);
    if (std::string_view(c.english).empty()) {
      EXPECT_FALSE(english) << *english;
      EXPECT_FALSE(chinese);
      continue;
    }
    ASSERT_TRUE(english && chinese);
    EXPECT_EQ(*english, c.english);
    EXPECT_TRUE(chinese->ends_with("选用更小的权重，以免内存耗尽导致系统 OOM。")) << *chinese;
    EXPECT_EQ(chinese->find("调高") != std::string::npos,
              std::any_of(c.advised.begin(), c.advised.end(), [](const Followed& f) { return f.percent > 0; }))
        << *chinese;
    for (const auto& f : c.advised) {
      EXPECT_NE(chinese->find(f.chinese), std::string::npos) << *chinese;
      // Followed exactly, the advice passes every check ...
      const auto after = memory_preflight_refusal(follow(c.figures, f), true);
      EXPECT_FALSE(after) << *after;
      // ... and each figure it names is the least that does.
      if (f.percent) {
        Followed lower = f;
        --lower.percent;
        EXPECT_TRUE(memory_preflight_refusal(follow(c.figures, lower), true)) << lower.percent;
      }
      if (f.free_mib) {
        Followed less = f;
        --less.free_mib;
        EXPECT_TRUE(memory_preflight_refusal(follow(c.figures, less), true)) << less.free_mib;
      }
    }
  }
}

// The Chinese refusal separates its alternatives, each of which may hold a
// comma of its own.
TEST(MemoryPreflightTest, ChineseAlternativesAreSeparated) {
  EXPECT_EQ(memory_preflight_refusal(machine(6000, 6000, 0.9, 12000), false),
            "内存预检未通过：估算需约 12512 MiB，按当前可用内存安全余量仅约 9840 MiB（当前可用内存 12000 MiB 的 82%）。"
            "请卸载其他已加载的模型，或关闭其他应用，直到可用内存约 15259 MiB，或选用更小的权重，以免内存耗尽导致系统 OOM。");
  EXPECT_EQ(memory_preflight_refusal(machine(19800, 0, 0.9, 22000), false),
            "内存预检未通过：估算需约 20312 MiB，按当前可用内存安全余量仅约 18040 MiB（当前可用内存 22000 MiB 的 82%）。"
            "本机内存放不下该模型：即使本机 24576 MiB 内存全部空闲，可用于加载的也只有约 20152 MiB（其 82%）。"
            "请选用更小的权重，以免内存耗尽导致系统 OOM。");
}

// One machine, one ceiling: on 24103 MiB the highest limit's budget is 20007
// MiB and 82 % of all memory is 19764. The refusal and the discover page's
// check name the same figure, the smaller one, and a need just under it loads
// (highest limit, all memory free) while one just over it is refused by both,
// whatever the limit set now.
TEST(MemoryPreflightTest, TheRefusalAndTheDiscoverCheckNameOneCeiling) {
  const std::uint64_t slack = 512;
  for (const double fraction : {0.98, 0.5}) {
    for (const std::uint64_t need : {19763u, 19764u, 19765u, 19900u, 20007u, 20008u, 22000u}) {
      SCOPED_TRACE(testing::Message() << "limit " << fraction << ", need " << need);
      MemoryFigures m = machine(need - slack, 0, fraction, 24103);
      m.total_mib = 24103;
      const MemoryJudgement discover = judge_load_memory(m);
      ASSERT_EQ(discover.machine_mib, 19764u);
      const bool within = need <= 19764;
      EXPECT_EQ(discover.fits_machine(), within);
      MemoryFigures best = m;
      best.fraction = best.highest_fraction;
      EXPECT_EQ(!memory_preflight_refusal(best, true), within);
      EXPECT_EQ(judge_load_memory(best).fits(), within);
      if (within) continue;
      for (const bool english : {true, false}) {
        const auto refusal = memory_preflight_refusal(m, english);
        ASSERT_TRUE(refusal);
        EXPECT_NE(refusal->find(" 19764 MiB"), std::string::npos) << *refusal;
        // At a lower limit nothing names the highest limit's budget as what
        // the machine allows (at the highest limit it is the budget checked).
        if (fraction < 0.9 && need != 20007) {
          EXPECT_EQ(refusal->find("20007"), std::string::npos) << *refusal;
        }
      }
    }
  }
}

// A Hub repository not yet downloaded is judged as a load would judge it:
// its weights from its name, the runtime slack (4096 MiB by default) and the
// MLX limit's budget; the models loaded now are left out.
TEST(MemoryPreflightTest, ARepositoryIsJudgedWithTheSlackAndTheLimit) {
  test::ScopedEnv env;
  env.set("VESMAR_ACTIVATION_KV_SLACK_MB", std::nullopt);
  struct Case {
    const char* repo;
    double fraction;
    std::uint64_t available;
    std::uint64_t need;
    bool fits, over_budget, fits_machine;
  };
  // 24576 MiB: at 90 % the budget is 20480, at 51 % 12533; with all memory
  // free a load may take 20152.
  const Case cases[] = {
      {"org/Model-7B", 0.9, 24000, 9596, true, false, true},
      {"org/Model-7B", 0.9, 11600, 9596, false, false, true},     // 82 % of 11600 = 9512: the slack tips it
      {"org/Model-14B", 0.51, 24000, 13596, false, true, true},   // the limit's budget
      {"org/Model-27B", 0.9, 22118, 22096, false, true, false},   // 21.6 GiB free: not on this machine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.repo << " " << c.fraction << " " << c.available);
    const auto j = judge_load_memory(repo_memory_figures(c.repo, machine(0, 7000, c.fraction, c.available)));
    EXPECT_EQ(j.need_mib, c.need);
    EXPECT_EQ(j.fits(), c.fits);
    EXPECT_EQ(j.over_budget(), c.over_budget);
    EXPECT_EQ(j.fits_machine(), c.fits_machine);
  }
}

}  // namespace
}  // namespace norvix
