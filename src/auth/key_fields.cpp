/*
 * Checks the texts of a new API key and returns the first reason to refuse them, or nullopt. The
 * checks run in a fixed order: empty name, encoding, control characters, then lengths and the
 * model list. The later steps lean on the earlier ones, since the control scan reads byte pairs
 * that mean something only in valid UTF-8.
 */
#include "auth/key_fields.h"

#include "base/tokens.h"
#include "storage/api_key.h"

namespace norvix {
namespace {

std::string too_long(std::string_view field, std::uint64_t size, std::size_t limit, std::string_view unit) {
  return std::string(field) + " is too long: " + std::to_string(size) + " " + std::string(unit) + ", at most " +
         std::to_string(limit);
}

// Whether UTF-8 `text` holds a control character: C0 (NUL included), DEL or
// C1 (U+0080..U+009F, encoded 0xC2 0x80..0x9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // Testing just the upper end is enough because the caller has already refused invalid UTF-8,
    // where the byte after 0xC2 is at least 0x80. U+0085 (C2 85) is caught, while U+00A9 (C2 A9)
    // passes.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

std::optional<std::string> control_refusal(std::string_view name, const std::optional<std::string>& description,
                                           const std::vector<std::string>& allowed_models) {
  const auto refusal = [](std::string_view field) {
    return std::string(field) + " must not contain control characters";
  };
  if (has_control_character(name)) return refusal("name");
  if (description && has_control_character(*description)) return refusal("description");
  for (const std::string& model : allowed_models) {
    if (has_control_character(model)) return refusal("an allowed_models entry");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> key_fields_refusal(std::string_view name, const std::optional<std::string>& description,
                                              const std::vector<std::string>& allowed_models) {
  const KeyFieldLimits& limits = kKeyFieldLimits;
  if (name.empty()) return "name must be non-empty";
  // Must stay ahead of the control scan and the character counts, which assume well-formed text.
  if (auto field = invalid_utf8_key_text(name, description, allowed_models)) {
    return std::string(*field) + " is not valid UTF-8";
  }
  if (auto refused = control_refusal(name, description, allowed_models)) return refused;
  // Bounds are inclusive: 128 characters pass, and 129 give "name is too long: 129 characters, at
  // most 128".
  if (const auto n = count_code_points(name); n > limits.name_chars) {
    return too_long("name", n, limits.name_chars, "characters");
  }
  if (description) {
    if (const auto n = count_code_points(*description); n > limits.description_chars) {
      return too_long("description", n, limits.description_chars, "characters");
    }
  }
  if (allowed_models.size() > limits.models) {
    return "allowed_models has too many entries: " + std::to_string(allowed_models.size()) + ", at most " +
           std::to_string(limits.models);
  }
  for (const std::string& model : allowed_models) {
    // An empty list opens every model; a blank entry must not do the same.
    if (model.empty()) return "allowed_models must not contain a blank entry";
    // Model entries are measured in bytes, not code points, so a multi-byte character uses up more
    // than one unit of this bound.
    if (model.size() > limits.model_bytes) {
      return too_long("an allowed_models entry", model.size(), limits.model_bytes, "bytes");
    }
  }
  return std::nullopt;
}

}  // namespace norvix
