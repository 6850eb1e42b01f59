// The upgrade-safety commands whose readers exist: the state query and the
// rollback to a last-known-good profile.

#include "commands/adapter_support.h"
#include "engine/model_load.h"
#include "engine/model_lookup.h"
#include "inference/upgrade_commands.h"
#include "inference/upgrade_registry.h"
#include "storage/app_store.h"

namespace norvix::commands {

namespace {

Reply get_upgrade_state_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, norvix::get_upgrade_state_command(upgrade_state_registry(), *ctx.states.store,
                                                                ctx.args.text("modelFamily")));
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
    {"trigger_upgrade_rollback", &trigger_upgrade_rollback_command},
};

}  // namespace

std::span<const CommandBinding> upgrade_commands() { return kBindings; }

}  // namespace norvix::commands
