/*
 * Asks the registered engine for its bound path and turns to the model lookup only when there is
 * no engine or it has no path.
 */
#include "engine/model_local_path.h"

namespace norvix {

std::optional<std::string> model_local_path(const ModelEngineManager& engines, const ModelSources& sources,
                                            std::string_view model_id) {
  if (auto engine = engines.get_engine(model_id)) {
    if (auto bound = engine->bound_model_path()) return bound;
  }
  // A record found without a local copy also answers nullopt.
  if (auto found = find_model_by_id(sources, model_id)) return found->local_path;
  return std::nullopt;
}

}  // namespace norvix
