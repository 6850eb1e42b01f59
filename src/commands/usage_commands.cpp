// The usage-analytics page: the snapshot and clearing the history.

#include "analytics/usage_analytics.h"
#include "commands/adapter_support.h"

namespace norvix::commands {

namespace {

// Both handlers get the state through this lookup on every call; it yields a reference, so
// clearing acts on the registered state and not on a copy.
UsageAnalyticsState& usage(const CommandContext& ctx) { return registered(ctx.states.usage, ctx.spec, "state"); }

Reply get_usage_analytics_command(const CommandContext& ctx) {
  return succeed(usage_snapshot_to_json(usage(ctx).get_usage_analytics()));
}

Reply clear_usage_analytics_history_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, usage(ctx).clear_usage_analytics_history());
}

constexpr CommandBinding kBindings[] = {
    {"get_usage_analytics", &get_usage_analytics_command},
    {"clear_usage_analytics_history", &clear_usage_analytics_history_command},
};

}  // namespace

// The span points at kBindings, which has static storage, so it stays valid after the return.
std::span<const CommandBinding> usage_commands() { return kBindings; }

}  // namespace norvix::commands
