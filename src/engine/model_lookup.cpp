/*
 * Resolves a model id by scanning the library folders first and asking for the full model list
 * only when the scan has no match, so a local hit never waits for that list. The capability
 * functions build on the same search and fall back to a guess from the id when it finds nothing.
 */
#include "engine/model_lookup.h"

#include <algorithm>

#include "engine/model_catalog.h"
#include "base/text.h"
#include "engine/model_heuristics.h"
#include "inference/checkpoint_kind.h"
#include "storage/models_library.h"

namespace norvix {

Result<std::vector<ModelMetadata>> ModelSources::full_model_list() const {
  if (model_list) return model_list();
  return catalog_model_list(library);
}

ModelSources current_model_sources(ModelListProvider model_list) {
  return ModelSources{ModelLibrary{models_library_root()}, std::move(model_list)};
}

std::vector<ModelMetadata> catalog_model_list(const ModelLibrary& library) {
  std::vector<ModelMetadata> out;
  out.reserve(kBuiltinCatalog.size());
  for (const auto& row : kBuiltinCatalog) out.push_back(model_metadata_from_catalog_entry(row, library));
  return out;
}

std::optional<ModelMetadata> find_model_by_id(const ModelSources& sources,
                                              std::string_view model_id) {
  std::vector<ModelMetadata> local = scan_local_model_dirs(sources.library);
  // An id match anywhere in the scan beats a repository match, so this pass must finish before the
  // next one starts.
  for (const auto& m : local) {
    if (m.id == model_id) return m;
  }
  // Entries without a path sort first, then by path text.
  const ModelMetadata* best = nullptr;
  // With copies at "/m/b" and "/m/a" the second wins in whatever order the scan lists them.
  for (const auto& m : local) {
    if (m.hf_repo != model_id) continue;
    if (!best || (m.local_path.has_value() && best->local_path.has_value() &&
                  *m.local_path < *best->local_path) ||
        (!m.local_path && best->local_path)) {
      best = &m;
    }
  }
  if (best) return *best;
  auto listed = sources.full_model_list();
  if (!listed) return std::nullopt;
  for (const auto& m : *listed) {
    // Listed models without a local copy are skipped, so a catalog model that is not on disk
    // counts as not found.
    if (m.local_path && (m.id == model_id || m.hf_repo == model_id)) return m;
  }
  return std::nullopt;
}

ModelCapability resolve_model_capability(const ModelSources& sources, std::string_view model_id) {
  if (auto m = find_model_by_id(sources, model_id)) return m->capability;
  return detect_model_capability({model_id});
}

ModelCapability resolve_model_capability(const ModelSources& sources, std::string_view model_id,
                                         const std::optional<std::string>& model_dir) {
  // Only a vision answer settles it here. A blank folder text, or a folder not read as vision,
  // falls through to the lookup by id.
  if (model_dir && !trim(*model_dir).empty() && read_checkpoint_kind(std::string(trim(*model_dir))).vision) {
    return ModelCapability::VisionChat;
  }
  return resolve_model_capability(sources, model_id);
}

}  // namespace norvix
