// The embedding worker: vectors for a list of texts from the embedding model
// registered under one registry name.
//
// First the resident worker is asked: one long-lived Python child
// (mlx_ipc_embed_worker.py) that keeps one model loaded and answers one JSON
// line per request line. When that fails for any reason, the one-shot script
// (mlx_ipc_embed.py) runs as a child for this call alone.
//
// The resident worker lives in a process-wide slot behind a lock, held for a
// whole exchange, so exchanges run one at a time. Every wait ends at the
// call's deadline or soon after its cancellation flag is set. A worker whose
// exchange broke after a line was written to it (I/O error, unparsable or
// missing reply, deadline, cancellation, wrong vector count) is shut down
// before the slot is released, so no late reply reaches the next call.
// Blocking; safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvix {

using EmbedVectors = std::vector<std::vector<float>>;

struct EmbedCallControl {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<std::atomic<bool>> cancelled;  // may be null
};

// The registry names the embedding scripts know, each standing for one
// repository of the models library.
inline constexpr std::array<std::string_view, 6> kEmbedRegistryNames = {"bge-small", "gte-small", "minilm-l6",
                                                                        "bge-base",  "gte-base",  "minilm-l12"};

// True when the scripts can resolve the name (trimmed) to a repository: one of
// kEmbedRegistryNames ignoring ASCII case, or an "org/repo" id whose two parts
// are 1 to 96 ASCII letters, digits, ".", "_" or "-", start with a letter or
// digit and hold no "..". Any other name cannot load.
bool embed_registry_knows(std::string_view name);

// The texts are used unchanged (the caller trimmed them).
Result<EmbedVectors, std::string> embed_resident_worker(const std::vector<std::string>& texts,
                                                        const std::string& registry, const EmbedCallControl& control);

// VESMAR_MLX_EMBED_WORKER_SCRIPT / VESMAR_MLX_EMBED_SCRIPT (trimmed) when set;
// else the script beside the runtime's chat script, else beside the current
// chat script, when that file exists; else the empty text.
std::string embed_worker_script_path();
std::string embed_oneshot_script_path();

// Shuts the resident worker down (waits for the slot at most a few seconds).
void shutdown_embed_worker();

}  // namespace norvix
