/*
 * Turns option texts into clean values: both list parsers cut at commas and skip blank pieces,
 * then permission names are checked against a fixed table while model ids go to the shared
 * normaliser.
 */
#include "cli/api_key_args.h"

#include <algorithm>

#include "auth/key_commands.h"
#include "base/text.h"

namespace norvix::cli {
namespace {

// "a,,b" gives "a", "" and "b", and an empty text gives one empty piece, so callers must skip
// blanks. The pieces are views into text, which must outlive them.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

}  // namespace

Result<std::vector<std::string>, std::string> parse_permission_names(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view piece : split_commas(text)) {
    const std::string_view trimmed = trim(piece);
    if (trimmed.empty()) continue;
    const std::string lowered = ascii_lower(trimmed);
    const auto* known = std::find(std::begin(kPermissionNames), std::end(kPermissionNames), lowered);
    if (known == std::end(kPermissionNames)) {
      return Err{"未知权限: " + std::string(trimmed) + "（可用逗号分隔多个）"};
    }
    // Compared after lower-casing, so "Training,training" gives one name.
    if (std::find(names.begin(), names.end(), lowered) == names.end()) names.push_back(lowered);
  }
  if (names.empty()) names.emplace_back("inference");
  return names;
}

std::vector<std::string> parse_allowed_models(const std::optional<std::string>& text) {
  std::vector<std::string> models;
  if (!text) return models;
  for (std::string_view piece : split_commas(*text)) {
    // Blankness is judged on the trimmed piece, but the piece is passed on as typed;
    // normalize_allowed_models does the trimming.
    if (!trim(piece).empty()) models.emplace_back(piece);
  }
  // A text that names no model (empty, blanks, commas) means every model;
  // the rest is the one model-list rule of every way a key is made.
  return normalize_allowed_models(models);
}

std::optional<std::string> clean_description(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace norvix::cli
