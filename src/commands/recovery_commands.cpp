// The inference recovery commands of the settings page.

#include "commands/adapter_support.h"
#include "engine/inference_recovery_commands.h"
#include "inference/recovery.h"

namespace norvix::commands {

namespace {

// Status and soft recovery take nothing from the context, so they can be called without a model
// context.
Reply get_inference_recovery_status_command(const CommandContext&) { return succeed(inference_recovery_status()); }

Reply recover_inference_soft_user_command(const CommandContext&) { return succeed(recover_inference_soft_user()); }

// Hard recovery, unlike the other two, works on the model context and has to look it up first.
// Whatever the recovery returns is sent as a success, so its outcome must be read from the value.
Reply recover_inference_hard_user_command(const CommandContext& ctx) {
  return succeed(recover_inference_hard_user(registered(ctx.states.models, ctx.spec, "engineManager")));
}

constexpr CommandBinding kBindings[] = {
    {"get_inference_recovery_status", &get_inference_recovery_status_command},
    {"recover_inference_soft_user", &recover_inference_soft_user_command},
    {"recover_inference_hard_user", &recover_inference_hard_user_command},
};

}  // namespace

std::span<const CommandBinding> recovery_commands() { return kBindings; }

}  // namespace norvix::commands
