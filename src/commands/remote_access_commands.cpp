// Remote access: status, settings, certificate, the HTTPS server, the DNS help.
// Each blocks (lookups, an issuance, binding) on the pool thread it runs on.

#include "commands/adapter_support.h"
#include "remote/remote_access.h"

namespace norvix::commands {

namespace {

// Gives a mutable reference, as saving, certificate requests and starting or stopping the server
// act on the one shared state. The pointer must be set before any of these commands runs.
RemoteAccessState& remote(const CommandContext& ctx) { return *ctx.states.remote; }

Reply get_remote_access_status_command(const CommandContext& ctx) { return succeed(remote(ctx).status()); }

Reply save_remote_access_config_command(const CommandContext& ctx) {
  // The payload is turned into a patch before the state is touched, so a malformed one is answered
  // with its error and save_config is not called.
  auto patch = remote_access_patch_from_json(ctx.args.record("payload"));
  if (!patch) return fail(ctx.spec, patch.error());
  return reply_with(ctx.spec, remote(ctx).save_config(*patch));
}

Reply request_remote_acme_certificate_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, remote(ctx).request_certificate());
}

// Starting can fail and therefore goes through reply_with; stopping below has no error branch and
// sends its value as a success.
Reply start_remote_https_server_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, remote(ctx).start_server());
}

Reply stop_remote_https_server_command(const CommandContext& ctx) { return succeed(remote(ctx).stop_server()); }

Reply explain_remote_access_dns_command(const CommandContext& ctx) { return succeed(remote(ctx).explain_dns()); }

// The names callers use, each tied to its handler; a handler without a row cannot be reached from
// outside.
constexpr CommandBinding kBindings[] = {
    {"get_remote_access_status", &get_remote_access_status_command},
    {"save_remote_access_config", &save_remote_access_config_command},
    {"request_remote_acme_certificate", &request_remote_acme_certificate_command},
    {"start_remote_https_server", &start_remote_https_server_command},
    {"stop_remote_https_server", &stop_remote_https_server_command},
    {"explain_remote_access_dns", &explain_remote_access_dns_command},
};

}  // namespace

std::span<const CommandBinding> remote_access_commands() { return kBindings; }

}  // namespace norvix::commands
