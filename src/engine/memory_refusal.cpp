#include "engine/memory_refusal.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include "engine/weight_estimate.h"

namespace norvix {
namespace {

std::string n(std::uint64_t v) { return std::to_string(v); }

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::uint64_t limit_mib(std::uint64_t total, double fraction) {
  const double v = std::floor(fraction * static_cast<double>(total));
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

long percent(double fraction) { return std::lround(fraction * 100.0); }

// What a load may take of `available` MiB free.
std::uint64_t headroom_of(std::uint64_t available) {
  return static_cast<std::uint64_t>(std::floor(static_cast<double>(available) * kFreeMemoryShare));
}

// The fewest MiB free with which a load of `need` MiB passes the free-memory check.
std::uint64_t free_needed(std::uint64_t need) {
  auto a = static_cast<std::uint64_t>(std::ceil(static_cast<double>(need) / kFreeMemoryShare));
  while (headroom_of(a) < need) ++a;
  while (a > 0 && headroom_of(a - 1) >= need) --a;
  return a;
}

std::string share_text() { return n(static_cast<std::uint64_t>(std::lround(kFreeMemoryShare * 100))) + "%"; }

// "a, b or c" / "a，或b，或c" (a Chinese remedy may hold a comma of its own).
std::string choices(const std::vector<std::string>& items, bool english) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += english ? (i + 1 == items.size() ? " or " : ", ") : "，或";
    out += items[i];
  }
  return out;
}

// The check both remedies are measured against.
struct Situation {
  const MemoryFigures& m;
  std::uint64_t need_with = 0;   // beside the other models
  std::uint64_t need_alone = 0;  // once they are unloaded
  std::uint64_t budget = 0;      // at the current limit
  std::uint64_t machine = 0;      // the most any load may have here (MemoryJudgement::machine_mib)
  std::uint64_t reserve_cap = 0;  // what any limit allows at most
  std::uint64_t headroom = 0;
  std::uint64_t free_reach = 0;   // what a load may take were all memory free

  // The smallest whole percentage above the current limit, at most the
  // highest, whose budget holds `need`; 0 when none does.
  unsigned raise_for(std::uint64_t need) const {
    const auto highest = static_cast<unsigned>(std::floor(m.highest_fraction * 100.0 + 1e-9));
    for (auto p = static_cast<unsigned>(std::floor(m.fraction * 100.0 + 1e-9)) + 1; p <= highest; ++p) {
      if (m.budget(m.total_mib, p / 100.0) >= need) return p;
    }
    return 0;
  }
};

// A remedy: unload the other models, raise the limit, free memory, or a
// combination; `raise_to` and `free_mib` are the figures it names.
struct Remedy {
  bool unload = false;
  bool raise = false;
  bool free = false;
  unsigned raise_to = 0;
  std::uint64_t free_mib = 0;

  bool within(const Remedy& other) const {
    return (!unload || other.unload) && (!raise || other.raise) && (!free || other.free);
  }
};

// Whether following the remedy makes the load pass both checks, with its figures.
std::optional<Remedy> simulate(const Situation& s, Remedy r) {
  if (r.unload && s.m.others_mib == 0) return std::nullopt;
  const std::uint64_t need = r.unload ? s.need_alone : s.need_with;
  std::uint64_t budget = s.budget;
  if (r.raise) {
    r.raise_to = s.raise_for(need);
    if (r.raise_to == 0) return std::nullopt;
    budget = s.m.budget(s.m.total_mib, r.raise_to / 100.0);
  }
  if (need > budget) return std::nullopt;
  if (r.free) {
    // No one can free more memory than the machine has.
    if (need > s.free_reach) return std::nullopt;
    r.free_mib = free_needed(need);
  } else if (need > s.headroom) {
    return std::nullopt;
  }
  return r;
}

// The smallest remedies that pass, simplest first: a combination is named
// only when no part of it would pass alone.
std::vector<Remedy> remedies(const Situation& s) {
  const Remedy order[] = {
      {false, true, false}, {true, false, false}, {false, false, true}, {true, true, false},
      {false, true, true},  {true, false, true},  {true, true, true},
  };
  std::vector<Remedy> out;
  for (const auto& r : order) {
    auto passed = simulate(s, r);
    if (!passed) continue;
    if (std::any_of(out.begin(), out.end(), [&](const Remedy& o) { return o.within(r); })) continue;
    out.push_back(*passed);
  }
  return out;
}

std::string advice_text(const Remedy& r, bool english) {
  std::vector<std::string> parts;
  if (english) {
    if (r.unload) parts.push_back("unload the other models");
    if (r.raise) parts.push_back("raise the MLX memory limit in Settings to at least " + n(r.raise_to) + "%");
    if (r.free) parts.push_back("close other apps until about " + n(r.free_mib) + " MiB of memory is free");
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
      out += parts[i];
    }
    return out;
  }
  if (r.unload) parts.push_back("卸载其他已加载的模型");
  if (r.raise) parts.push_back("将设置中的 MLX 内存上限调高到至少 " + n(r.raise_to) + "%");
  if (r.free) parts.push_back("关闭其他应用，直到可用内存约 " + n(r.free_mib) + " MiB");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : "，并") + parts[i];
  return out;
}

// What the budget is: the limit's share of memory and, when it bites, the
// memory kept for the system.
std::string budget_origin(const Situation& s, bool english) {
  const bool capped = s.budget < limit_mib(s.m.total_mib, s.m.fraction);
  if (english) {
    std::string text = "the MLX memory limit of " + n(percent(s.m.fraction)) + "% of " + n(s.m.total_mib) + " MiB";
    if (capped) text += ", capped by the memory kept for the system at " + n(s.reserve_cap) + " MiB";
    return text;
  }
  std::string text = "「MLX 内存上限」" + n(percent(s.m.fraction)) + "%（共 " + n(s.m.total_mib) + " MiB）";
  if (capped) text += "，且为系统预留内存后最多 " + n(s.reserve_cap) + " MiB";
  return text;
}

// The budget check failed: what the model needs, the budget, and why no
// higher limit helps when none does.
std::string budget_head(const Situation& s, bool english) {
  const auto& m = s.m;
  const bool others = m.others_mib > 0;
  const bool no_limit_holds = s.raise_for(s.need_with) == 0;
  // The figure named is the most a load can really have: the highest limit's
  // budget or the share of all memory free, whichever is smaller, the same
  // figure the discover page warns by.
  const bool fits_alone = others && s.need_alone <= s.machine;
  if (english) {
    std::string text = "Preflight: this model needs about " + n(s.need_with) + " MiB (including about " +
                       n(m.slack_mib) + " MiB runtime slack" +
                       (others ? " and " + n(m.others_mib) + " MiB for the models already loaded" : "") +
                       "), more than the load budget of about " + n(s.budget) + " MiB (" + budget_origin(s, true) +
                       ").";
    if (no_limit_holds && fits_alone) {
      text += " Even at the highest MLX memory limit with all memory free, a load here can have only about " +
              n(s.machine) + " MiB, too little beside the models already loaded.";
    } else if (no_limit_holds) {
      text += " It does not fit this machine's memory: even at the highest MLX memory limit with all memory free, "
              "a load here can have only about " + n(s.machine) + " MiB.";
    }
    return text;
  }
  std::string text = "内存预检未通过：该模型估算需约 " + n(s.need_with) + " MiB（含约 " + n(m.slack_mib) +
                     " MiB 推理/KV 余量" + (others ? "，及已加载模型约 " + n(m.others_mib) + " MiB" : "") +
                     "），超过加载预算约 " + n(s.budget) + " MiB（" + budget_origin(s, false) + "）。";
  if (no_limit_holds && fits_alone) {
    text += "即使调到最高上限且内存全部空闲，可供模型使用的也只有约 " + n(s.machine) + " MiB，容不下它与已加载的模型。";
  } else if (no_limit_holds) {
    text += "本机内存放不下该模型：即使调到最高上限且内存全部空闲，可供模型使用的也只有约 " + n(s.machine) + " MiB。";
  }
  return text;
}

// The free-memory check, with the rule its figure follows.
std::string headroom_figure(const Situation& s, bool english) {
  if (english) {
    return "about " + n(s.headroom) + " MiB (" + share_text() + " of the " + n(s.m.available_mib) +
           " MiB of memory free now)";
  }
  return "约 " + n(s.headroom) + " MiB（当前可用内存 " + n(s.m.available_mib) + " MiB 的 " + share_text() + "）";
}

// The free-memory check cannot pass on this machine, whatever is freed: why.
std::string free_reach_text(const Situation& s, bool english) {
  const bool fits_alone = s.m.others_mib > 0 && s.need_alone <= s.free_reach;
  const std::string total = n(s.m.total_mib), reach = n(s.free_reach);
  if (english) {
    const std::string all = "all of this machine's " + total + " MiB free, a load may take only about " + reach +
                            " MiB (" + share_text() + " of it)";
    return fits_alone ? " Even with " + all + ", too little beside the models already loaded."
                      : " It does not fit this machine's memory: even with " + all + ".";
  }
  const std::string all = "即使本机 " + total + " MiB 内存全部空闲，可用于加载的也只有约 " + reach + " MiB（其 " +
                          share_text() + "）";
  return fits_alone ? all + "，容不下它与已加载的模型。" : "本机内存放不下该模型：" + all + "。";
}

}  // namespace

MemoryJudgement judge_load_memory(const MemoryFigures& m) {
  MemoryJudgement j;
  j.need_mib = sat_add(sat_add(m.model_mib, m.slack_mib), m.others_mib);
  j.budget_mib = m.budget(m.total_mib, m.fraction);
  j.headroom_mib = headroom_of(m.available_mib);
  j.machine_mib = std::min(m.budget(m.total_mib, m.highest_fraction), headroom_of(m.total_mib));
  return j;
}

MemoryFigures repo_memory_figures(std::string_view repo_id, MemoryFigures machine) {
  machine.model_mib = name_only_weight_mib(repo_id);
  machine.slack_mib = activation_kv_slack_mib(repo_id);
  machine.others_mib = 0;
  return machine;
}

std::optional<std::string> memory_preflight_refusal(const MemoryFigures& m, bool english) {
  const MemoryJudgement j = judge_load_memory(m);
  if (j.fits()) return std::nullopt;
  Situation s{m};
  s.need_alone = sat_add(m.model_mib, m.slack_mib);
  s.need_with = j.need_mib;
  s.budget = j.budget_mib;
  s.machine = j.machine_mib;
  s.reserve_cap = m.budget(m.total_mib, 1.0);
  s.headroom = j.headroom_mib;
  s.free_reach = headroom_of(m.total_mib);
  const bool over_budget = j.over_budget();
  const bool over_headroom = j.over_free_memory();
  const bool never_free = s.need_with > s.free_reach;

  const auto found = remedies(s);
  const bool frees = std::any_of(found.begin(), found.end(), [](const Remedy& r) { return r.free; });
  std::vector<std::string> advice;
  for (const auto& r : found) advice.push_back(advice_text(r, english));
  advice.push_back(english ? "pick a smaller checkpoint" : "选用更小的权重");

  std::string text;
  if (over_budget) {
    text = budget_head(s, english);
    if (over_headroom && frees) {
      text += english ? " A load may also take only " + headroom_figure(s, true) + "."
                      : "可用于加载的内存也仅" + headroom_figure(s, false) + "。";
    } else if (never_free && s.raise_for(s.need_with) != 0) {
      // A higher limit would hold it, the memory free never could.
      text += free_reach_text(s, english);
    }
  } else {
    text = english ? "Preflight: this model needs about " + n(s.need_with) + " MiB, but a load may take only " +
                         headroom_figure(s, true) + "."
                   : "内存预检未通过：估算需约 " + n(s.need_with) + " MiB，按当前可用内存安全余量仅" +
                         headroom_figure(s, false) + "。";
    if (never_free) text += free_reach_text(s, english);
  }
  if (english) {
    std::string joined = choices(advice, true);
    joined[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(joined[0])));
    return text + " " + joined + ".";
  }
  return text + "请" + choices(advice, false) + "，以免内存耗尽导致系统 OOM。";
}

}  // namespace norvix
