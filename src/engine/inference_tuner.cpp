/*
 * Passes inference outcomes to the one installed tuner, or drops them when there is none or the
 * model id cannot be tuned.
 */
#include "engine/inference_tuner.h"

#include <mutex>

#include "base/text.h"

namespace norvix {
namespace {

std::mutex g_mu;
std::shared_ptr<InferenceTuner> g_tuner;

// Returns a shared copy, so the hook runs outside the lock and the tuner stays alive during the
// call even if another is installed meanwhile.
std::shared_ptr<InferenceTuner> installed() {
  std::lock_guard lock(g_mu);
  return g_tuner;
}

// A blank id or "default" in any letter case names no particular model.
std::optional<std::string> tunable_id(std::string_view model_id) {
  const std::string id(trim(model_id));
  if (id.empty() || ascii_lower(id) == "default") return std::nullopt;
  return id;
}

}  // namespace

void install_inference_tuner(std::shared_ptr<InferenceTuner> tuner) {
  std::lock_guard lock(g_mu);
  g_tuner = std::move(tuner);
}

void tuner_on_inference_success(const std::optional<std::string>& model_dir, std::string_view model_id) {
  auto id = tunable_id(model_id);
  if (auto tuner = installed(); tuner && id) tuner->on_inference_success(model_dir, *id);
}

void tuner_on_inference_failure(const std::optional<std::string>& model_dir, std::string_view model_id,
                                std::string_view failure) {
  auto id = tunable_id(model_id);
  if (auto tuner = installed(); tuner && id) tuner->on_inference_failure(model_dir, *id, failure);
}

}  // namespace norvix
