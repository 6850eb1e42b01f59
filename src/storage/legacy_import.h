// One-time import of the two JSON files that held state before the database:
// "api_keys.json" and "openai_local_server.json" in the data directory. Each is
// imported only while its table is empty, then renamed with the suffix ".bak".
// Called by open_app_store; uses only the store's public operations.
#pragma once

#include "base/result.h"

namespace norvix {

class AppStore;

// A key that carries its secret is stored with the secret's hash (the form
// verification uses); a key without one is imported as revoked. The backup
// file is made readable by its owner only.
Status<> import_legacy_api_keys(AppStore& store);
Status<> import_legacy_local_server(AppStore& store);

}  // namespace norvix
