// The download sources of the settings page.

#include "commands/adapter_support.h"
#include "endpoints/hub_endpoints.h"
#include "hub/mirror_sources.h"

namespace norvix::commands {

namespace {

Reply get_mirrors_command(const CommandContext&) {
  return succeed(json_list(get_mirrors(hub_endpoints_or_builtin()), mirror_source_json));
}

Reply test_mirror_command(const CommandContext& ctx) { return succeed(test_mirror(ctx.args.text("name"))); }

constexpr CommandBinding kBindings[] = {
    {"get_mirrors", &get_mirrors_command},
    {"test_mirror", &test_mirror_command},
};

}  // namespace

std::span<const CommandBinding> mirror_commands() { return kBindings; }

}  // namespace norvix::commands
