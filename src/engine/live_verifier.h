// The verification inference of the running program: one blocking chat
// through the chat router (resident worker, else a per-request child), ended
// at the caller's deadline with the worker it was waiting on stopped.
// Stateless; safe from any thread.
#pragma once

#include <memory>

#include "engine/model_load.h"

namespace norvix {

std::shared_ptr<VerifyInference> make_live_verifier();

}  // namespace norvix
