/*
 * Checks relative paths as plain text, component by component, before they are joined to a root.
 */
#include "downloads/safe_path.h"

namespace norvix {

bool is_confined_relative_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t slash = rel.find('/', start);
    std::string_view part = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    // "a//b" fails on its empty middle part, and "a/" on the empty part after its last slash.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::filesystem::path> confined_join(const std::filesystem::path& root,
                                                   std::string_view rel) {
  // Must precede the join: operator/ drops root when the right side is absolute.
  if (!is_confined_relative_path(rel)) return std::nullopt;
  return root / std::filesystem::path(std::string(rel));
}

}  // namespace norvix
