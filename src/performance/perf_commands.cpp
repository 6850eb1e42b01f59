/*
 * Entry points that take JSON, run a load test to its end on the calling thread and return the
 * report as JSON. Bad input returns an error before any request starts; failed requests are
 * counted in the report instead.
 */
#include "performance/perf_commands.h"

#include "performance/chat_load.h"

namespace norvix {
namespace {

// An empty sink, given when there is no emitter, makes the run skip its events. The pointer is
// captured, so the emitter must live until the run returns.
PerfLoadProgressSink window_sink(const WindowEventEmitter* app) {
  if (!app || !*app) return {};
  return [app](const PerfLoadProgress& p) { (*app)(kPerfLoadProgressEvent, perf_load_progress_json(p)); };
}

}  // namespace

Result<nlohmann::ordered_json> run_perf_chat_load(const nlohmann::json& config, const WindowEventEmitter* app,
                                                  const ModelKeyForPath& model_key_for_path) {
  auto c = parse_chat_load_config(config);
  if (!c) return Err{c.error()};
  const auto path = load_test_model_path(*c);
  const auto key = path && model_key_for_path ? model_key_for_path(*path) : std::nullopt;
  if (!key) return chat_load_report_json(run_chat_load(*c, run_chat_request_through_routers, window_sink(app)));
  // Called from several threads at once, so each call sets the key in its own copy of the input.
  const ChatRequestRunner runner = [key](const IpcChatInput& input, bool stream) {
    IpcChatInput keyed = input;
    keyed.model_id = key;
    return run_chat_request_through_routers(keyed, stream);
  };
  return chat_load_report_json(run_chat_load(*c, runner, window_sink(app)));
}

Result<nlohmann::ordered_json> run_perf_chat_load_simulated(const nlohmann::json& config,
                                                            const nlohmann::json& simulated,
                                                            const WindowEventEmitter* app) {
  auto c = parse_chat_load_config(config);
  if (!c) return Err{c.error()};
  auto backend = parse_simulated_chat_backend(simulated);
  if (!backend) return Err{backend.error()};
  return chat_load_report_json(run_chat_load(*c, simulated_chat_runner(*backend), window_sink(app)));
}

}  // namespace norvix
