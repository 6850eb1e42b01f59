// The local OpenAI-compatible server page: status, settings, start, stop.

#include "commands/adapter_support.h"
#include "server/local_server_control.h"

namespace norvix::commands {

namespace {

LocalServerState& server(const CommandContext& ctx) { return *ctx.states.local_server; }
// Only start and the two restarts ask for the engines, because they hand them to the server.
// Status, configuration and stop do without, so they do not depend on this lookup.
const ModelEngineManager& engines(const CommandContext& ctx) {
  return registered(ctx.states.models->engines, ctx.spec, "engineManager");
}

Reply get_openai_local_server_status_command(const CommandContext& ctx) {
  return succeed(get_openai_local_server_status(server(ctx)));
}

// The payload is passed on as JSON; this layer checks nothing in it beyond taking it as a record,
// and a refusal comes back through reply_with.
Reply set_openai_local_server_config_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, set_openai_local_server_config(server(ctx), ctx.args.record("payload")));
}

Reply start_openai_local_server_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, start_openai_local_server(server(ctx), engines(ctx)));
}

// Answers through succeed, like the status command, so it has no error path; starting and
// restarting can fail and use reply_with.
Reply stop_openai_local_server_command(const CommandContext& ctx) {
  return succeed(stop_openai_local_server(server(ctx)));
}

Reply restart_openai_local_server_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, restart_openai_local_server(server(ctx), engines(ctx)));
}

// A separate command with its own function behind it, so a change to restart_openai_local_server
// does not by itself carry over to this one.
Reply restart_server_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, restart_server(server(ctx), engines(ctx)));
}

constexpr CommandBinding kBindings[] = {
    {"get_openai_local_server_status", &get_openai_local_server_status_command},
    {"set_openai_local_server_config", &set_openai_local_server_config_command},
    {"start_openai_local_server", &start_openai_local_server_command},
    {"stop_openai_local_server", &stop_openai_local_server_command},
    {"restart_openai_local_server", &restart_openai_local_server_command},
    {"restart_server", &restart_server_command},
};

}  // namespace

std::span<const CommandBinding> local_server_commands() { return kBindings; }

}  // namespace norvix::commands
