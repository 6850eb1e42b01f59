// Model preheat: warming a model up and its switch.

#include "commands/adapter_support.h"
#include "engine/preheat_commands.h"
#include "storage/app_store.h"

namespace norvix::commands {

namespace {

// A plain dereference: the preheat state must be set before any of these commands runs.
const PreheatState& preheat(const CommandContext& ctx) { return *ctx.states.preheat; }

// The preheat bodies read their own argument object; they get the taken values.
nlohmann::json taken_object(const CommandContext& ctx) {
  // Starts as an empty object because a default-constructed json is null; a command without
  // arguments thus passes {}.
  nlohmann::json object = nlohmann::json::object();
  // Goes by the declared arguments, so nothing undeclared gets through. An absent argument leaves
  // its key out instead of adding a null.
  for (const ArgSpec& arg : ctx.spec.args()) {
    if (const nlohmann::json* value = ctx.args.find(arg.key)) object[std::string(arg.key)] = *value;
  }
  return object;
}

// Besides the preheat state this one needs the model context and the store, both dereferenced
// unchecked, so all three pointers must be set.
Reply preheat_model_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, preheat_model(preheat(ctx), *ctx.states.models, *ctx.states.store, taken_object(ctx)));
}

Reply get_preheat_status_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, get_preheat_status(preheat(ctx), taken_object(ctx)));
}

Reply get_preheat_enabled_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, get_preheat_enabled(preheat(ctx), taken_object(ctx)));
}

Reply set_preheat_enabled_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, set_preheat_enabled(preheat(ctx), taken_object(ctx)));
}

constexpr CommandBinding kBindings[] = {
    {"preheat_model", &preheat_model_command},
    {"get_preheat_status", &get_preheat_status_command},
    {"get_preheat_enabled", &get_preheat_enabled_command},
    {"set_preheat_enabled", &set_preheat_enabled_command},
};

}  // namespace

// Points into static storage, so the caller may keep the span.
std::span<const CommandBinding> preheat_commands() { return kBindings; }

}  // namespace norvix::commands
