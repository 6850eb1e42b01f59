// The settings page's model aliases: the names API clients use, mapped to a
// model the user has. The HTTP server reads the same table on each request.
//
// Functions over the store; one statement under its connection lock each.
// Every failure, validation included, is an Io error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/app_store.h"

namespace norvix::commands {

// OpenAiModelAliasRow records, alias order without regard to case.
Result<nlohmann::ordered_json> list_openai_model_aliases(AppStore& store);
// Both fields trimmed; an alias equal without regard to case keeps its first
// spelling and takes the new canonical id.
Status<> upsert_openai_model_alias(AppStore& store, std::string_view alias, std::string_view canonical_model_id,
                                   std::int64_t now);
// True when a row was deleted.
Result<bool> delete_openai_model_alias(AppStore& store, std::string_view alias);

}  // namespace norvix::commands
