// The disk cache page: statistics of the three layers and clearing them.

#include "base/text.h"
#include "cache/cache_layers.h"
#include "commands/adapter_support.h"

namespace norvix::commands {

namespace {

// The clock is read once and passed in, so one call uses a single moment for all its layers.
Reply get_cache_stats_command(const CommandContext& ctx) {
  auto stats = get_cache_stats(current_cache_layer_dirs(), static_cast<std::uint64_t>(now_ms()));
  if (!stats) return fail(ctx.spec, stats.error());
  return succeed(json_list(*stats, cache_stats_to_json));
}

Reply clear_cache_command(const CommandContext& ctx) { return reply_with(ctx.spec, clear_cache(current_cache_layer_dirs())); }

// The table row lists only `layer`, so taking the arguments does not check the downloads state. It
// is looked up here instead, under the name `state`, before anything is cleared.
Reply clear_cache_layer_command(const CommandContext& ctx) {
  DownloadManagerState& downloads = registered(ctx.states.downloads, ctx.spec, "state");
  return reply_with(ctx.spec, clear_cache_layer(ctx.args.text("layer"), current_cache_layer_dirs(), downloads));
}

constexpr CommandBinding kBindings[] = {
    {"get_cache_stats", &get_cache_stats_command},
    {"clear_cache", &clear_cache_command},
    {"clear_cache_layer", &clear_cache_layer_command},
};

}  // namespace

std::span<const CommandBinding> cache_commands() { return kBindings; }

}  // namespace norvix::commands
