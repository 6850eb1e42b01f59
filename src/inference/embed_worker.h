// The embedding worker: vectors for a list of texts from the embedding model
// registered under one registry name.
//
// First the resident worker is asked: one long-lived Python child
// (mlx_ipc_embed_worker.py) that keeps one model loaded and answers one JSON
// line per request line. When that fails for another reason than a failed
// load, the one-shot script (mlx_ipc_embed.py) runs as a child for this call
// alone.
//
// A name that cannot load (unknown, or not in the models library) is refused
// before any process starts. A load that fails (the worker refuses the model,
// or dies or breaks off while loading it) ends the call with its error: the
// one-shot script would load the same model in vain. A failed load is
// remembered per repository with a stamp of its folder's files (names,
// identities, sizes, times), and later calls get the same error at once,
// without a process: until those files change when the scripts blame the
// files ("model_files: ..."; only a failed read of the model's own files
// does), else for a few seconds, or until a package file the scripts name as
// the failure's origin changes, so a passing cause (a memory failure, a
// broken package, a killed worker) is soon tried again. A one-shot run that
// dies after its model loaded (while encoding) fails that call alone.
//
// The resident worker lives in a process-wide slot behind a lock, held for a
// whole exchange, so exchanges run one at a time. A model loads beside the
// serving worker, outside the slot; one load per repository runs at a time,
// and the calls that need the same repository meanwhile wait for that load
// and share its outcome. At most two loads run at once; later ones queue in
// the order asked. A load belongs to the worker's owner, not to the call that
// asked for it: it runs on a thread of its own, bounded by the load time-out
// of every road (ipc_load_timeout) and ended by the program's stop, and a
// call that leaves or whose deadline passes ends only its own wait; the next
// call finds the model loaded or joins the load. A load nobody waits for
// stops: a queued one at once, a running one (its process stopped and
// reaped) after a few seconds without a waiter, or at once when a load that
// callers wait for needs its place; a later call starts it again. A loaded
// model replaces the worker in the slot only while a call waits for it (or
// when the slot is empty). Every wait ends at the call's deadline or soon
// after its cancellation flag is set. An exchange
// whose call ends so (its caller left, its deadline passed) is ended inside
// the worker, which stays loaded: an encode is cancelled and the worker stops
// it before its next batch of texts. A worker that does not answer that
// within kCancelAnswerBound, or whose exchange broke after a line was written
// to it (I/O error, unparsable or missing reply, wrong vector count), is shut
// down before the slot is released, so no late reply reaches the next call.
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
#include "inference/worker_exchanges.h"

namespace norvix {

using EmbedVectors = std::vector<std::vector<float>>;

struct EmbedCallControl {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<std::atomic<bool>> cancelled;  // may be null
  WorkTicket work;  // the request's ticket; the call is refused without it
};

// The registry names the embedding scripts know and the repository of the
// models library each stands for.
struct EmbedRegistryEntry {
  std::string_view name;
  std::string_view repository;
};
inline constexpr std::array<EmbedRegistryEntry, 6> kEmbedRegistry = {{
    {"bge-small", "BAAI/bge-small-en-v1.5"},
    {"gte-small", "thenlper/gte-small"},
    {"minilm-l6", "sentence-transformers/all-MiniLM-L6-v2"},
    {"bge-base", "BAAI/bge-base-en-v1.5"},
    {"gte-base", "thenlper/gte-base"},
    {"minilm-l12", "sentence-transformers/all-MiniLM-L12-v2"},
}};

// The repository a name (trimmed) loads: the repository of a kEmbedRegistry
// name ignoring ASCII case, or an "org/repo" id itself when its two parts are
// 1 to 96 ASCII letters, digits, ".", "_" or "-", start with a letter or digit
// and hold no "..". Any other name cannot load.
std::optional<std::string> embed_repository_for(std::string_view name);
bool embed_registry_knows(std::string_view name);

// The repository the name loads when its folder in the models library
// ("org__repo" under the current root) holds a config.json file and
// safetensors weights; else the error the embedding scripts would answer for
// the name ("worker_load: ..."). Reads the file system; starts nothing.
Result<std::string, std::string> embed_library_repository(std::string_view name);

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
