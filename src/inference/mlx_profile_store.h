// The per-model profile rows of the application store (`mlx_model_profile`)
// and their link to the process-wide profile cache.
//
// Each operation holds the store's connection lock for its one statement and
// never while it touches the cache. Safe from any thread; blocking (SQLite),
// so async code calls them on the blocking pool.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "inference/mlx_profile.h"

namespace norvix {

class AppStore;

// The cached profile when there is one; else one database read whose result
// (the empty profile when there is no row or the document is unreadable) is
// cached. A database failure is returned labelled "mlx_model_profile_get_json"
// and caches nothing.
Result<MlxModelProfileStored, std::string> load_mlx_model_profile(AppStore& store, const std::string& model_key);

// The stored document of the model as it is, without the cache; nullopt
// when there is no row.
Result<std::optional<std::string>, std::string> read_mlx_model_profile_json(AppStore& store,
                                                                          const std::string& model_key);

// Writes the row only (INSERT OR REPLACE); callers cache the same profile after success.
Status<std::string> upsert_mlx_model_profile(AppStore& store, const std::string& model_key,
                                             const std::string& profile_json);

// mlx_model_profile_to_json, upsert, then cache: the usual way to save a profile.
Status<std::string> save_mlx_model_profile(AppStore& store, const std::string& model_key,
                                           const MlxModelProfileStored& profile);

// Deletes the row and drops the cache entry, under the model's profile lock,
// and counts the clear (mlx_profile_lock.h).
Status<std::string> delete_mlx_model_profile(AppStore& store, const std::string& model_key);

// Start-up load: every row is parsed (unreadable rows skipped) and the cache is
// replaced as a whole. When the read fails the cache keeps its contents.
// Answers the number of profiles loaded.
Result<std::size_t, std::string> load_mlx_profile_cache(AppStore& store);

}  // namespace norvix
