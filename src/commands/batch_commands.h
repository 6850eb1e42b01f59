// Batch completions: a list of one-shot prompts, one answer per prompt in
// request order, and the statistics of the run. Prompts that all name one
// loaded model go to the resident worker in one batch exchange; any other
// list runs each prompt through the desktop chat, a few at a time.
//
// Blocking; run on a pool job. Runs share only the usage state, the engine
// table, the statistics state and the worker's own slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "commands/batch_stats.h"

namespace norvix {
class UsageAnalyticsState;
struct ModelCommandContext;
}  // namespace norvix

namespace norvix::commands {

struct BatchRequest {
  std::string id;
  std::string prompt;
  std::optional<std::string> model_id;  // trimmed; blank reads as absent
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
};

// Reads the `requests` argument (object or array form per element); the
// error is the reader's reason.
Result<std::vector<BatchRequest>, std::string> read_batch_requests(const nlohmann::json& list);

// How many prompts of the per-request road run at once: VESMAR_BATCH_MAX_PARALLEL
// as an exact decimal number, 0 or unreadable giving 1, at most 4.
std::uint32_t batch_max_parallel();

// {"responses": items in request order, "stats": the run's statistics}, keys
// sorted. Failures of single prompts are reported in their items.
nlohmann::json batch_completions(UsageAnalyticsState& analytics, const ModelCommandContext& models,
                                 BatchStatsState& stats, const std::vector<BatchRequest>& requests);

// The six statistics in declaration order.
nlohmann::ordered_json batch_stats_json(const BatchStats& stats);

}  // namespace norvix::commands
