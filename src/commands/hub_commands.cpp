// The Hub browsing commands: the catalog-form ones (sample list, memory
// ranked recommendations) and the MLX ones that query the Hub.

#include "commands/adapter_support.h"
#include <cmath>

#include "engine/memory_refusal.h"
#include "engine/model_recommendations.h"
#include "hub/business_cache.h"
#include "hub/hub_commands.h"
#include "endpoints/hub_endpoints.h"

namespace norvix::commands {

namespace {

// Picks the to_json overload by the element type, so a new record type needs only such an overload
// to be listed.
template <class T>
nlohmann::ordered_json records(const std::vector<T>& items) {
  return json_list(items, [](const T& item) { return to_json(item); });
}

// For calls that can fail as a whole: the error is answered before the result is dereferenced, and
// an empty list is still a success.
template <class T>
Reply reply_records(const CommandSpec& spec, const Result<std::vector<T>>& result) {
  if (!result) return fail(spec, result.error());
  return succeed(records(*result));
}

// This catalog group takes hub_endpoints_or_builtin, which leaves no endpoint error to handle. The
// MLX commands further down use current_hub_endpoints and fail when it does.
Reply search_huggingface_models_command(const CommandContext& ctx) {
  return succeed(records(
      search_huggingface_models(hub_endpoints_or_builtin(), ctx.args.text("query"), ctx.args.opt_u64("limit"))));
}

Reply get_huggingface_model_detail_command(const CommandContext& ctx) {
  auto info = get_huggingface_model_detail(hub_endpoints_or_builtin(), ctx.args.text("modelId"));
  if (!info) return fail(ctx.spec, info.error());
  return succeed(to_json(*info));
}

Reply get_trending_models_command(const CommandContext& ctx) {
  return succeed(records(get_trending_models(hub_endpoints_or_builtin(), ctx.args.opt_u64("limit"))));
}

// The budget comes from a memory sample taken during the call, so two calls can rank or select
// differently while other programs take or free memory.
Reply get_recommended_models_command(const CommandContext&) {
  return succeed(records(get_recommended_models(load_budget_mib(live_memory_sample()))));
}

Reply get_model_files_command(const CommandContext& ctx) {
  return reply_records(ctx.spec, get_model_files(hub_endpoints_or_builtin(), ctx.args.text("modelId")));
}

Reply get_available_quantizations_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, get_available_quantizations(hub_endpoints_or_builtin(), ctx.args.text("modelId")));
}

// How a load of the repository would stand against the memory checks now,
// by the rule of the load's own refusal; the discover page warns by it.
nlohmann::ordered_json memory_check_json(const std::string& repo_id, const MemoryFigures& machine) {
  // The machine-wide reading is combined with the figures of this one repository; the judgement
  // below needs both.
  const MemoryFigures figures = repo_memory_figures(repo_id, machine);
  const MemoryJudgement j = judge_load_memory(figures);
  // The order decides which single reason is reported when several checks fail: the machine's size
  // comes before the budget, and free memory is what remains. A model too big for the machine and
  // also over budget therefore answers "machine", the reason that closing other programs cannot
  // change.
  const char* check = j.fits() ? "fits" : !j.fits_machine() ? "machine" : j.over_budget() ? "budget" : "free_memory";
  nlohmann::ordered_json o;
  o["fits"] = j.fits();
  o["check"] = check;
  o["need_mb"] = j.need_mib;
  o["slack_mb"] = figures.slack_mib;
  o["budget_mb"] = j.budget_mib;
  // Rounded rather than truncated, because a fraction such as 0.29 times 100 lands just below 29
  // in binary floating point; lround gives 29 where a plain cast would give 28.
  o["limit_pct"] = std::lround(figures.fraction * 100.0);
  o["headroom_mb"] = j.headroom_mib;
  o["available_mb"] = figures.available_mib;
  o["machine_mb"] = j.machine_mib;
  o["total_mb"] = figures.total_mib;
  return o;
}

// The Hub's list with each repository's memory check, judged when answered
// (the list itself may come from the cache).
Reply reply_hub_list(const CommandSpec& spec, const Result<std::vector<HFModelInfo>>& result) {
  if (!result) return fail(spec, result.error());
  // One reading serves the whole list, so the entries are judged against the same figures and can
  // be compared with each other. It is taken after the error check, so a failed query costs no
  // reading.
  const MemoryFigures machine = live_machine_memory_figures();
  auto list = nlohmann::ordered_json::array();
  for (const auto& item : *result) {
    // The check is added to the JSON copy only; the HFModelInfo record stays as the Hub query
    // returned it, without a verdict that would soon be out of date.
    auto j = to_json(item);
    j["memory_check"] = memory_check_json(item.id, machine);
    list.push_back(std::move(j));
  }
  return succeed(std::move(list));
}

Reply search_hf_models_command(const CommandContext& ctx) {
  auto endpoints = current_hub_endpoints();
  if (!endpoints) return fail(ctx.spec, endpoints.error());
  const TakenArgs& a = ctx.args;
  // Filled by position like the download request: query, limit, language, tags, mirror. Language
  // and mirror use the same accessor, so mixing them up would not be caught by the compiler.
  const HfSearchArgs args{a.text("query"), a.opt_u32("limit"), a.opt_text("language"), a.opt_text_list("tags"),
                          a.opt_text("preferredMirror")};
  return reply_hub_list(ctx.spec, search_hf_models(*endpoints, business_cache(), args));
}

Reply get_trending_hf_models_command(const CommandContext& ctx) {
  auto endpoints = current_hub_endpoints();
  if (!endpoints) return fail(ctx.spec, endpoints.error());
  return reply_hub_list(ctx.spec,
                        get_trending_hf_models(*endpoints, business_cache(), ctx.args.opt_text("preferredMirror")));
}

Reply get_hf_model_details_command(const CommandContext& ctx) {
  auto endpoints = current_hub_endpoints();
  if (!endpoints) return fail(ctx.spec, endpoints.error());
  // Unlike the two list commands, the details answer goes out without a memory_check member.
  auto info = get_hf_model_details(*endpoints, business_cache(), ctx.args.text("modelId"),
                                   ctx.args.opt_text("preferredMirror"));
  if (!info) return fail(ctx.spec, info.error());
  return succeed(to_json(*info));
}

// The names of the two groups are close: get_trending_models belongs to the catalog form and
// get_trending_hf_models to the MLX form, and their replies differ in shape, since only the latter
// carries memory checks.
constexpr CommandBinding kBindings[] = {
    {"search_huggingface_models", &search_huggingface_models_command},
    {"get_huggingface_model_detail", &get_huggingface_model_detail_command},
    {"get_trending_models", &get_trending_models_command},
    {"get_recommended_models", &get_recommended_models_command},
    {"get_model_files", &get_model_files_command},
    {"get_available_quantizations", &get_available_quantizations_command},
    {"search_hf_models", &search_hf_models_command},
    {"get_trending_hf_models", &get_trending_hf_models_command},
    {"get_hf_model_details", &get_hf_model_details_command},
};

}  // namespace

std::span<const CommandBinding> hub_commands() { return kBindings; }

}  // namespace norvix::commands
