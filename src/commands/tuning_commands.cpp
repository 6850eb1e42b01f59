// The measuring commands: the chat load test (real and simulated) and the
// MLX auto-tune benchmark. Both report progress as window events.

#include "commands/adapter_support.h"
#include "engine/mlx_auto_tune.h"
#include "engine/model_load.h"
#include "inference/resident_worker.h"
#include "performance/perf_commands.h"
#include "storage/app_store.h"

namespace norvix::commands {

namespace {

// The pointer is borrowed from ctx and must not be kept beyond it. Null means that no event
// callback is set.
const WindowEventEmitter* emitter(const CommandContext& ctx) { return ctx.app.emit ? &ctx.app.emit : nullptr; }

// The load test fails with the reader's message alone.
Reply load_test_reply(const CommandContext& ctx, Result<nlohmann::ordered_json> report) {
  if (!report) return fail_text(ctx.spec, report.error().message());
  return succeed(std::move(report).value());
}

// The id of the loaded model bound to this path, if any.
ModelKeyForPath loaded_model_key(const CommandContext& ctx) {
  // The load test can run without a model registry, so a missing one gives an empty lookup here
  // instead of a failed command.
  if (!ctx.states.models || !ctx.states.models->engines) return {};
  // Captures engines rather than ctx, so the lookup stays usable after this function returns
  // without reaching back into the context.
  return [engines = ctx.states.models->engines](const std::string& model_path) -> std::optional<std::string> {
    // Both paths go through the same canonical form, so that two spellings of one location can
    // match. If several loaded models share the path, the first id in the list wins.
    const auto wanted = canonical_model_path(model_path);
    for (const auto& id : engines->loaded_model_ids()) {
      const auto engine = engines->get_engine(id);
      // The ids and the engines come from separate calls, so a listed id may have no engine by
      // now. That case and an engine without a bound path both become nullopt and are skipped.
      const auto bound = engine ? engine->bound_model_path() : std::nullopt;
      if (bound && canonical_model_path(*bound) == wanted) return id;
    }
    return std::nullopt;
  };
}

Reply run_perf_chat_load_command(const CommandContext& ctx) {
  return load_test_reply(ctx, run_perf_chat_load(ctx.args.record("config"), emitter(ctx), loaded_model_key(ctx)));
}

Reply run_perf_chat_load_simulated_command(const CommandContext& ctx) {
  // No model lookup is passed, unlike in the real run.
  return load_test_reply(ctx, run_perf_chat_load_simulated(ctx.args.record("config"), ctx.args.record("simulated"),
                                                           emitter(ctx)));
}

Reply run_mlx_auto_tune_benchmark_command(const CommandContext& ctx) {
  // Two checks share one name: the model context must be registered, and so must the engines
  // inside it. Either one missing is reported as "engineManager".
  const ModelCommandContext& models = registered(ctx.states.models, ctx.spec, "engineManager");
  return reply_with(ctx.spec, run_mlx_auto_tune_benchmark(*ctx.states.store,
                                                          registered(models.engines, ctx.spec, "engineManager"),
                                                          ctx.args.record("args"), emitter(ctx)));
}

constexpr CommandBinding kBindings[] = {
    {"run_perf_chat_load", &run_perf_chat_load_command},
    {"run_perf_chat_load_simulated", &run_perf_chat_load_simulated_command},
    {"run_mlx_auto_tune_benchmark", &run_mlx_auto_tune_benchmark_command},
};

}  // namespace

std::span<const CommandBinding> tuning_commands() { return kBindings; }

}  // namespace norvix::commands
