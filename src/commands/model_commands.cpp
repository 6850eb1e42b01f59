// The model list, library and engine commands.

#include "commands/adapter_support.h"
#include "engine/model_commands.h"
#include "engine/model_load.h"
#include "engine/model_recommendations.h"
#include "hub/business_cache.h"
#include "endpoints/hub_endpoints.h"
#include "hub/model_lists.h"

namespace norvix::commands {

namespace {

// Handlers that need the library or the engines get their context here; the engines inside it go
// through a second lookup of the same kind.
const ModelCommandContext& models(const CommandContext& ctx) {
  return registered(ctx.states.models, ctx.spec, "engineManager");
}

// Returned by value, so a handler owns its ModelLibrary and keeps no reference into what sources()
// handed out.
ModelLibrary library(const CommandContext& ctx) { return models(ctx).sources().library; }

nlohmann::ordered_json metadata_list(const std::vector<ModelMetadata>& list) { return model_metadata_list_to_json(list); }

// Two steps can fail, and each one's own error is the reply. The endpoints must be checked first,
// since they are dereferenced for the list call.
Reply get_models_command(const CommandContext& ctx) {
  auto endpoints = current_hub_endpoints();
  if (!endpoints) return fail(ctx.spec, endpoints.error());
  auto list = get_models(*endpoints, business_cache(), library(ctx));
  if (!list) return fail(ctx.spec, list.error());
  return succeed(metadata_list(*list));
}

// No hub endpoints are involved: the picks come from the library, the business cache and a memory
// sample taken anew for each call, so two calls may differ.
Reply get_smart_model_recommendations_command(const CommandContext& ctx) {
  auto picks = get_smart_model_recommendations(library(ctx), business_cache(), live_memory_sample());
  if (!picks) return fail(ctx.spec, picks.error());
  return succeed(to_json(*picks));
}

Reply get_local_models_command(const CommandContext& ctx) { return succeed(metadata_list(get_local_models(models(ctx)))); }

Reply search_models_command(const CommandContext& ctx) {
  auto endpoints = current_hub_endpoints();
  if (!endpoints) return fail(ctx.spec, endpoints.error());
  auto list = search_models(*endpoints, business_cache(), library(ctx), ctx.args.text("query"));
  if (!list) return fail(ctx.spec, list.error());
  return succeed(metadata_list(*list));
}

Reply get_models_with_instances_command(const CommandContext& ctx) {
  auto value = get_models_with_instances(models(ctx));
  if (!value) return fail(ctx.spec, value.error());
  return succeed(models_with_instances_to_json(*value));
}

// A missing locale reaches load_model as an empty optional, while modelId is read as plain text.
Reply load_model_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, load_model(models(ctx), ctx.args.text("modelId"), ctx.args.opt_text("locale")));
}

// Here modelId is optional, unlike in load and delete, and unload_model is left to decide what an
// absent one means. Its answer goes out as a success, with no error branch.
Reply unload_model_command(const CommandContext& ctx) {
  return succeed(unload_model(models(ctx), ctx.args.opt_text("modelId")));
}

Reply get_loaded_model_ids_command(const CommandContext& ctx) {
  return succeed(get_loaded_model_ids(registered(models(ctx).engines, ctx.spec, "engineManager")));
}

Reply delete_model_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, delete_model(models(ctx), ctx.args.text("modelId")));
}

// An unknown model is no error: the reply succeeds with JSON null, so the caller has to test for
// null before reading members.
Reply get_model_detail_command(const CommandContext& ctx) {
  const auto found = get_model_detail(models(ctx), ctx.args.text("modelId"));
  return succeed(found ? model_metadata_to_json(*found) : nlohmann::ordered_json(nullptr));
}

Reply import_local_model_command(const CommandContext& ctx) {
  return succeed(model_metadata_to_json(import_local_model(ctx.args.text("path"))));
}

Reply get_model_stats_command(const CommandContext& ctx) {
  return succeed(model_stats_to_json(get_model_stats(models(ctx))));
}

// A handler has internal linkage and is reached through its row here, so a new command needs both
// the function and a row.
constexpr CommandBinding kBindings[] = {
    {"get_models", &get_models_command},
    {"get_smart_model_recommendations", &get_smart_model_recommendations_command},
    {"get_local_models", &get_local_models_command},
    {"search_models", &search_models_command},
    {"get_models_with_instances", &get_models_with_instances_command},
    {"load_model", &load_model_command},
    {"unload_model", &unload_model_command},
    {"get_loaded_model_ids", &get_loaded_model_ids_command},
    {"delete_model", &delete_model_command},
    {"get_model_detail", &get_model_detail_command},
    {"import_local_model", &import_local_model_command},
    {"get_model_stats", &get_model_stats_command},
};

}  // namespace

// The span refers to a static array and stays valid for the whole run.
std::span<const CommandBinding> model_commands() { return kBindings; }

}  // namespace norvix::commands
