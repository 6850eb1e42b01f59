// The upgrade-safety commands: the state query, the preflight over the real
// runtime (worker script, interpreter import probe, package versions), the
// canary evaluation of the health records the front end sends, and the
// rollback to a last-known-good profile.

#include <span>

#include "commands/adapter_support.h"
#include "engine/model_load.h"
#include "engine/model_lookup.h"
#include "inference/mlx_runtime.h"
#include "inference/runtime_info.h"
#include "inference/upgrade_commands.h"
#include "inference/upgrade_registry.h"
#include "storage/app_store.h"

namespace norvix::commands {

namespace {

using nlohmann::json;

Reply get_upgrade_state_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, norvix::get_upgrade_state_command(upgrade_state_registry(), *ctx.states.store,
                                                                ctx.args.text("modelFamily")));
}

// What the preflight reads of the runtime report: the chosen interpreter, its
// import probe and the package versions it reports.
PreflightRuntimeFacts runtime_facts() {
  const InferenceRuntimeInfo info = build_inference_runtime_info();
  return {info.mlx_lm_import_ok, info.python_hint, info.stack_versions.mlx, info.stack_versions.mlx_lm};
}

Reply trigger_upgrade_preflight_command(const CommandContext& ctx) {
  // The detection step looks at the general store, which only the desktop
  // program sets; events and states go to the command's own store.
  PreflightInputs inputs{global_app_store(), [] { return mlx_stack_fingerprint(); }, runtime_facts,
                         mlx_chat_script_path()};
  auto outcome = trigger_upgrade_preflight(upgrade_state_registry(), *ctx.states.store, ctx.args.text("modelFamily"),
                                           ctx.args.opt_text("modelPath"), inputs);
  if (!outcome) return fail(ctx.spec, outcome.error());
  return succeed(preflight_reply(*outcome));
}

// The members of the health records in their order: a baseline has the
// first three, a snapshot all five.
struct HealthMember {
  std::string_view name;
  ArgKind kind;
  void (*store)(const json& value, HealthSnapshot& into);
};

constexpr HealthMember kHealthMembers[] = {
    {"p95LatencyMs", ArgKind::F64, [](const json& v, HealthSnapshot& h) { h.p95_latency_ms = v.get<double>(); }},
    {"ttftMs", ArgKind::F64, [](const json& v, HealthSnapshot& h) { h.ttft_ms = v.get<double>(); }},
    {"errorRate", ArgKind::F64, [](const json& v, HealthSnapshot& h) { h.error_rate = v.get<double>(); }},
    {"oomStreak", ArgKind::U32, [](const json& v, HealthSnapshot& h) { h.oom_streak = v.get<std::uint32_t>(); }},
    {"queueTimeoutStreak", ArgKind::U32,
     [](const json& v, HealthSnapshot& h) { h.queue_timeout_streak = v.get<std::uint32_t>(); }},
};
constexpr std::size_t kBaselineMembers = 3;

// Every member required and of its kind; other members are ignored.
Result<HealthSnapshot, std::string> read_health(const json& record, std::size_t members) {
  HealthSnapshot health;
  for (const HealthMember& member : std::span(kHealthMembers).first(members)) {
    const auto it = record.find(member.name);
    if (it == record.end()) return Err("missing field `" + std::string(member.name) + "`");
    if (auto why = kind_mismatch(member.kind, *it)) return Err(std::move(*why));
    member.store(*it, health);
  }
  return health;
}

Reply evaluate_upgrade_canary_command(const CommandContext& ctx) {
  auto baseline = read_health(ctx.args.record("baseline"), kBaselineMembers);
  if (!baseline) return {false, invalid_args_text(ctx.spec.name, "baseline", baseline.error())};
  auto current = read_health(ctx.args.record("current"), std::size(kHealthMembers));
  if (!current) return {false, invalid_args_text(ctx.spec.name, "current", current.error())};
  const HealthBaseline base{baseline->p95_latency_ms, baseline->ttft_ms, baseline->error_rate};
  auto decision = evaluate_upgrade_canary(upgrade_state_registry(), *ctx.states.store, ctx.args.text("modelFamily"),
                                          ctx.args.u32("currentPercent"), base, *current);
  if (!decision) return fail(ctx.spec, decision.error());
  return succeed(canary_decision_reply(*decision));
}

Reply trigger_upgrade_rollback_command(const CommandContext& ctx) {
  const ModelCommandContext& models = registered(ctx.states.models, ctx.spec, "engineManager");
  // The registered engine's path, else the path the model lookup finds.
  const ModelPathLookup model_path = [&models](std::string_view model_id) -> std::optional<std::string> {
    if (models.engines) {
      if (auto engine = models.engines->get_engine(model_id)) {
        if (auto bound = engine->bound_model_path()) return bound;
      }
    }
    if (!models.sources) return std::nullopt;
    const auto found = find_model_by_id(models.sources(), model_id);
    return found ? found->local_path : std::nullopt;
  };
  return reply_with(ctx.spec, trigger_upgrade_rollback(upgrade_state_registry(), *ctx.states.store,
                                                       ctx.args.text("modelFamily"), ctx.args.text("modelId"),
                                                       model_path));
}

constexpr CommandBinding kBindings[] = {
    {"get_upgrade_state", &get_upgrade_state_command},
    {"trigger_upgrade_preflight", &trigger_upgrade_preflight_command},
    {"evaluate_upgrade_canary", &evaluate_upgrade_canary_command},
    {"trigger_upgrade_rollback", &trigger_upgrade_rollback_command},
};

}  // namespace

std::span<const CommandBinding> upgrade_commands() { return kBindings; }

}  // namespace norvix::commands
