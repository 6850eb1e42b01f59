// Confinement of paths built from outside input (manifest entries, file names
// from a listing, names the user typed). Pure; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace norvix {

// True for a relative path of one or more components separated by "/", none of
// them empty, "." or "..", with no NUL and no backslash. Such a path joined to
// a root always stays under that root.
bool is_confined_relative_path(std::string_view rel);

// root / rel when rel passes is_confined_relative_path, else nullopt.
std::optional<std::filesystem::path> confined_join(const std::filesystem::path& root,
                                                   std::string_view rel);

}  // namespace norvix
