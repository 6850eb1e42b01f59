// The API-key commands of the key management page.

#include "auth/key_commands.h"
#include "commands/adapter_support.h"

namespace norvix::commands {

namespace {

// Requires ctx.states.auth to be set, as the pointer is dereferenced without a test.
// take_arguments refuses a call with a null auth when the spec lists the key `state` in the
// ApiKeys area.
AuthManager& keys(const CommandContext& ctx) { return *ctx.states.auth; }

Reply generate_api_key_command(const CommandContext& ctx) {
  const TakenArgs& a = ctx.args;
  // The values are matched by position, not by name. The three quotas at the end share one type,
  // so swapping two of them would still compile and store the wrong limits. text and text_list
  // turn an absent argument into an empty value, while the opt_ getters keep it as nullopt.
  const GenerateApiKeyArgs args{a.text("name"),
                                a.text_list("permissions"),
                                a.opt_u64("expiresInDays"),
                                a.opt_u32("rateLimit"),
                                a.opt_text_list("allowedModels"),
                                a.opt_text("description"),
                                a.opt_u64("quotaMaxRequests"),
                                a.opt_u64("quotaMaxInputTokens"),
                                a.opt_u64("quotaMaxOutputTokens")};
  return reply_with(ctx.spec, generate_api_key(keys(ctx), args));
}

Reply list_api_keys_command(const CommandContext& ctx) { return reply_with(ctx.spec, list_api_keys(keys(ctx))); }

// The key id is handed on exactly as it was sent, without trimming; the alias functions, by
// contrast, trim theirs.
Reply revoke_api_key_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, revoke_api_key(keys(ctx), ctx.args.text("keyId")));
}

Reply rotate_api_key_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, rotate_api_key(keys(ctx), ctx.args.text("keyId")));
}

Reply delete_api_key_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, delete_api_key(keys(ctx), ctx.args.text("keyId")));
}

Reply get_api_key_rate_limit_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, get_api_key_rate_limit(keys(ctx), ctx.args.text("keyId")));
}

Reply update_api_key_quota_command(const CommandContext& ctx) {
  const TakenArgs& a = ctx.args;
  // The key id stays outside the nested limits record. Order matters here too: the last four
  // values are all signed 64-bit, so a mix-up compiles, and negative numbers pass the argument
  // check. An optional argument sent as null looks the same as one left out, since take_arguments
  // stores neither.
  const UpdateApiKeyQuotaArgs args{a.text("keyId"),
                                   KeyLimitsRequest{a.opt_u64("quotaMaxRequests"), a.opt_u64("quotaMaxInputTokens"),
                                                    a.opt_u64("quotaMaxOutputTokens"), a.opt_u32("rateLimit"),
                                                    a.opt_i64("usageCountUpdate"), a.opt_i64("usageInputTokensUpdate"),
                                                    a.opt_i64("usageOutputTokensUpdate"),
                                                    a.opt_i64("expiresInDaysUpdate")}};
  return reply_with(ctx.spec, update_api_key_quota(keys(ctx), args));
}

// Pairs command names with handlers; a new handler is reachable through api_key_commands only once
// it has a row here.
constexpr CommandBinding kBindings[] = {
    {"generate_api_key", &generate_api_key_command},
    {"list_api_keys", &list_api_keys_command},
    {"revoke_api_key", &revoke_api_key_command},
    {"rotate_api_key", &rotate_api_key_command},
    {"delete_api_key", &delete_api_key_command},
    {"get_api_key_rate_limit", &get_api_key_rate_limit_command},
    {"update_api_key_quota", &update_api_key_quota_command},
};

}  // namespace

std::span<const CommandBinding> api_key_commands() { return kBindings; }

}  // namespace norvix::commands
