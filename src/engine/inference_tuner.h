// The hooks through which inference outcomes reach the model tuner.
//
// The HTTP routes and chat commands report each finished inference; an
// installed tuner counts successes and failures per model. Until a tuner is
// installed the hooks do nothing. Install once at start-up; the hooks are
// safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvix {

class InferenceTuner {
 public:
  virtual ~InferenceTuner() = default;
  virtual void on_inference_success(const std::optional<std::string>& model_dir, const std::string& model_id) = 0;
  virtual void on_inference_failure(const std::optional<std::string>& model_dir, const std::string& model_id,
                                    std::string_view failure) = 0;
};

// Replaces the installed tuner (null removes it).
void install_inference_tuner(std::shared_ptr<InferenceTuner> tuner);

// Forward to the installed tuner for a model id that is not blank and not "default".
void tuner_on_inference_success(const std::optional<std::string>& model_dir, std::string_view model_id);
void tuner_on_inference_failure(const std::optional<std::string>& model_dir, std::string_view model_id,
                                std::string_view failure);

}  // namespace norvix
