#include "engine/memory_refusal.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

namespace norvix {
namespace {

std::string n(std::uint64_t v) { return std::to_string(v); }

std::uint64_t limit_mib(std::uint64_t total, double fraction) {
  const double v = std::floor(fraction * static_cast<double>(total));
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

long percent(double fraction) { return std::lround(fraction * 100.0); }

// "a, b or c" / "a、b或c".
std::string choices(const std::vector<std::string>& items, bool english) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? (english ? " or " : "或") : (english ? ", " : "、");
    out += items[i];
  }
  return out;
}

// What the budget is: the limit's share of memory and, when it bites, the
// memory kept for the system.
std::string budget_origin(const BudgetShortfall& s, bool english) {
  const bool capped = s.budget_mib < limit_mib(s.total_mib, s.fraction);
  if (english) {
    std::string text = "the MLX memory limit of " + n(percent(s.fraction)) + "% of " + n(s.total_mib) + " MiB";
    if (capped) text += ", capped by the memory kept for the system at " + n(s.reserve_cap_mib) + " MiB";
    return text;
  }
  std::string text = "「MLX 内存上限」" + n(percent(s.fraction)) + "%（共 " + n(s.total_mib) + " MiB）";
  if (capped) text += "，且为系统预留内存后最多 " + n(s.reserve_cap_mib) + " MiB";
  return text;
}

}  // namespace

unsigned limit_percent_that_fits(const BudgetShortfall& s, double highest_fraction) {
  if (!(s.fraction < highest_fraction) || s.need_mib > s.highest_budget_mib || s.total_mib == 0) return 0;
  const unsigned highest = static_cast<unsigned>(std::floor(highest_fraction * 100.0 + 1e-9));
  const auto needed = static_cast<unsigned>(std::min<std::uint64_t>(
      (s.need_mib * 100 + s.total_mib - 1) / s.total_mib, highest));
  unsigned p = std::max(needed, static_cast<unsigned>(std::floor(s.fraction * 100.0 + 1e-9)) + 1);
  while (p < highest && limit_mib(s.total_mib, p / 100.0) < s.need_mib) ++p;
  return std::min(p, highest);
}

BudgetRemedy budget_remedy(const BudgetShortfall& s, double highest_fraction) {
  BudgetRemedy r;
  r.raise_to_percent = limit_percent_that_fits(s, highest_fraction);
  if (s.others_mib == 0) return r;
  BudgetShortfall alone = s;  // the model once the others are unloaded
  alone.need_mib -= s.others_mib;
  alone.others_mib = 0;
  r.unload = alone.need_mib <= s.budget_mib;
  if (r.raise_to_percent == 0 && !r.unload) r.unload_and_raise_to_percent = limit_percent_that_fits(alone, highest_fraction);
  return r;
}

std::string memory_budget_refusal(const BudgetShortfall& s, const BudgetRemedy& remedy, bool english) {
  const bool others = s.others_mib > 0;
  // Whether the model alone would fit the highest budget.
  const bool fits_alone = others && s.need_mib - s.others_mib <= s.highest_budget_mib;
  std::vector<std::string> advice;
  if (english) {
    std::string text = "Preflight: this model needs about " + n(s.need_mib) + " MiB (including about " +
                       n(s.slack_mib) + " MiB runtime slack" +
                       (others ? " and " + n(s.others_mib) + " MiB for the models already loaded" : "") +
                       "), more than the load budget of about " + n(s.budget_mib) + " MiB (" +
                       budget_origin(s, true) + ").";
    if (remedy.raise_to_percent > 0) {
      advice.push_back("raise the MLX memory limit in Settings to at least " + n(remedy.raise_to_percent) + "%");
    } else if (fits_alone) {
      text += " Even the highest MLX memory limit leaves only about " + n(s.highest_budget_mib) +
              " MiB for models, too little beside the models already loaded.";
    } else {
      text += " It does not fit this machine's memory: even the highest MLX memory limit leaves about " +
              n(s.highest_budget_mib) + " MiB for models.";
    }
    if (remedy.unload) advice.push_back("unload the other models");
    if (remedy.unload_and_raise_to_percent > 0) {
      advice.push_back("unload the other models and raise the MLX memory limit in Settings to at least " +
                       n(remedy.unload_and_raise_to_percent) + "%");
    }
    advice.push_back("pick a smaller checkpoint");
    std::string joined = choices(advice, true);
    joined[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(joined[0])));
    return text + " " + joined + ".";
  }
  std::string text = "内存预检未通过：该模型估算需约 " + n(s.need_mib) + " MiB（含约 " + n(s.slack_mib) +
                     " MiB 推理/KV 余量" + (others ? "，及已加载模型约 " + n(s.others_mib) + " MiB" : "") +
                     "），超过加载预算约 " + n(s.budget_mib) + " MiB（" + budget_origin(s, false) + "）。";
  if (remedy.raise_to_percent > 0) {
    advice.push_back("将设置中的 MLX 内存上限调高到至少 " + n(remedy.raise_to_percent) + "%");
  } else if (fits_alone) {
    text += "即使调到最高上限，可供模型使用的也只有约 " + n(s.highest_budget_mib) + " MiB，容不下它与已加载的模型。";
  } else {
    text += "本机内存放不下该模型：即使调到最高上限，可供模型使用的也只有约 " + n(s.highest_budget_mib) + " MiB。";
  }
  if (remedy.unload) advice.push_back("卸载其他已加载的模型");
  if (remedy.unload_and_raise_to_percent > 0) {
    advice.push_back("卸载其他已加载的模型，并将设置中的 MLX 内存上限调高到至少 " +
                     n(remedy.unload_and_raise_to_percent) + "%");
  }
  advice.push_back("选用更小的权重");
  return text + "请" + choices(advice, false) + "，以免内存耗尽导致系统 OOM。";
}

std::string memory_headroom_refusal(std::uint64_t need_mib, std::uint64_t headroom_mib, std::uint64_t others_mib,
                                    bool english) {
  if (english) {
    return "Preflight: this model needs about " + n(need_mib) + " MiB, but only about " + n(headroom_mib) +
           " MiB of the memory free now can be used safely. Close other apps or free memory" +
           (others_mib > 0 ? ", or unload other models," : "") + " before loading.";
  }
  return "内存预检未通过：估算需约 " + n(need_mib) + " MiB，按当前可用内存安全余量仅约 " + n(headroom_mib) +
         " MiB。请先关闭其他应用或释放内存" + (others_mib > 0 ? "（或卸载其他已加载的模型）" : "") +
         "后再加载，避免系统 OOM。";
}

}  // namespace norvix
