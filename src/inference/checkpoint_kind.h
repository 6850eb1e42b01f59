// What a model folder's own files say it is, by the rules the MLX workers
// load it by (resources/python/mlx_ipc_vlm.py), whatever the folder is
// called. Reads the file system only; safe from any thread.
#pragma once

#include <filesystem>

namespace norvix {

// `vision`: config.json has a "vision_config" object, or the
// folder ships an image-processor configuration (preprocessor_config.json,
// processor_config.json); the workers load such a folder as a
// vision-language model. `embedding`: config.json names an encoder-only
// architecture (model_type "bert" and its kin), which the embedding worker
// serves and the chat workers cannot load. config.json is read only when it
// is a regular file of at most 4 MiB; anything unreadable counts as neither.
struct CheckpointKind {
  bool vision = false;
  bool embedding = false;
};
CheckpointKind read_checkpoint_kind(const std::filesystem::path& dir);

}  // namespace norvix
