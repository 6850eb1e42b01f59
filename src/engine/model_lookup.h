// Finding a model by id among the local library and the full model list, and
// the capability of a model id.
//
// `ModelSources` is a small value holding the library and the provider of the
// full model list; the functions read the file system and may block, so run
// them where blocking calls are acceptable. No locks of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/local_model_scan.h"
#include "engine/model_metadata.h"

namespace norvix {

// The full model list (built-in catalog followed by the Hub listing).
using ModelListProvider = std::function<Result<std::vector<ModelMetadata>>()>;

struct ModelSources {
  ModelLibrary library;
  // When empty, the built-in catalog alone stands for the full list.
  ModelListProvider model_list;

  Result<std::vector<ModelMetadata>> full_model_list() const;
};

// The library at the current models-library root, with the given full list
// (the catalog alone when empty).
ModelSources current_model_sources(ModelListProvider model_list = {});

// The 16 catalog rows as records, in catalog order.
std::vector<ModelMetadata> catalog_model_list(const ModelLibrary& library);

// First hit wins: a local entry with this id; the local entry of this
// repository with the smallest path; a listed entry with a local copy whose id
// or repository is this id. A failing model list counts as no hit.
std::optional<ModelMetadata> find_model_by_id(const ModelSources& sources,
                                              std::string_view model_id);

// The capability of the record found for the id, else the one guessed from the id.
ModelCapability resolve_model_capability(const ModelSources& sources, std::string_view model_id);
// The same for a model whose folder is known (the one it was loaded from): a
// folder the workers load as a vision-language model takes pictures wherever
// it lies and whatever it is called.
ModelCapability resolve_model_capability(const ModelSources& sources, std::string_view model_id,
                                         const std::optional<std::string>& model_dir);

}  // namespace norvix
