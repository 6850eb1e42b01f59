// Reading the options of `api-key create`: the permission list, the allowed
// models and the description. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvix::cli {

// The six permission names, in the order they are matched.
inline constexpr std::string_view kPermissionNames[] = {"inference",       "modelmanagement", "training",
                                                        "cachemanagement", "systemconfig",    "fullaccess"};

// Comma-separated names, trimmed and lower-cased, empty pieces skipped, each
// kept once in order of first mention; "inference" when none remain. An
// unknown piece fails with "未知权限: {}（可用逗号分隔多个）" (the piece as typed, trimmed).
Result<std::vector<std::string>, std::string> parse_permission_names(std::string_view text);

// Comma-separated model ids, normalised as on every road (trimmed, blank
// pieces and repeats dropped: normalize_allowed_models). Absent, or a text
// that names no model ("", " ", ","): no list (every model).
std::vector<std::string> parse_allowed_models(const std::optional<std::string>& text);

// Trimmed; blank counts as absent.
std::optional<std::string> clean_description(const std::optional<std::string>& text);

}  // namespace norvix::cli
