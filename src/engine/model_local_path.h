// The local path of a model id, where the upgrade rollback looks for it: the
// path its registered engine is bound to, else the local copy the model
// lookup finds. Safe from any thread; the model lookup may read the disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/model_engine_manager.h"
#include "engine/model_lookup.h"

namespace norvix {

std::optional<std::string> model_local_path(const ModelEngineManager& engines, const ModelSources& sources,
                                            std::string_view model_id);

}  // namespace norvix
