#include "engine/inference_recovery_commands.h"

#include "base/log.h"
#include "engine/model_commands.h"
#include "inference/recovery.h"
#include "inference/resident_worker.h"

namespace norvix {

std::string recover_inference_hard(const ModelCommandContext& ctx) {
  log::warn("inference_recovery", "recover_inference_hard: shutdown_worker + unload all models");
  shutdown_resident_worker();
  (void)unload_model(ctx, std::nullopt);  // unloads every model, then refreshes the served ids
  // The watchdog's cooldown also runs from a hard recovery; the status
  // reports when the user last ran one.
  mark_soft_recovery();
  mark_hard_recovery();
  return "resident worker shut down and all models unloaded; reload a model before chatting";
}

nlohmann::json recover_inference_hard_user(const ModelCommandContext& ctx) { return recover_inference_hard(ctx); }

}  // namespace norvix
