// greet: the front end's first call, proving the bridge works end to end.

#include "base/log.h"
#include "commands/command_body.h"

namespace norvix::commands {

namespace {

Reply greet(const CommandContext& ctx) {
  const std::string name = ctx.args.text("name");
  log::info("tarvel::commands", "Greeting user: " + name);
  return succeed("Hello, " + name + "! 欢迎使用 Norvix。");
}

constexpr CommandBinding kBindings[] = {
    {"greet", &greet},
};

}  // namespace

std::span<const CommandBinding> greeting_commands() { return kBindings; }

}  // namespace norvix::commands
