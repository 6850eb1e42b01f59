// The verification inference of the running program: one blocking chat
// through the MLX workers, ended at the caller's deadline with its worker
// stopped. Stateless; safe from any thread (each call owns its worker).
#pragma once

#include <memory>

#include "engine/model_load.h"

namespace norvix {

std::shared_ptr<VerifyInference> make_live_verifier();

}  // namespace norvix
