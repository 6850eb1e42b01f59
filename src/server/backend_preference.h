// The stored choice of inference backend: column `inference_backend` of the
// single row of `openai_local_server`. Read once per server start; written by
// the backend route and the desktop preference command. Runs on the caller's
// thread and takes the store's connection lock for one statement or two.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace norvix {

class AppStore;

// The stored value trimmed; nothing when there is no row, the value is NULL
// or blank, or the read fails.
std::optional<std::string> load_inference_backend_preference(AppStore& store);

// Stores "legacy" or "official" (trimmed, any case); any other text is refused
// with "inference_backend must be 'legacy' or 'official', got '<text>'" (a
// ValidationError). Creates the row with the default listen settings when it
// is missing. A write that fails is a Timeout while another program holds the
// database past the busy wait, else an IoError, with SQLite's reason.
Status<AppError> save_inference_backend_preference(AppStore& store, std::string_view value);

}  // namespace norvix
