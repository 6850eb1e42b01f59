#include "auth/key_fields.h"

#include "base/tokens.h"
#include "storage/api_key.h"

namespace norvix {
namespace {

std::string too_long(std::string_view field, std::uint64_t size, std::size_t limit, std::string_view unit) {
  return std::string(field) + " is too long: " + std::to_string(size) + " " + std::string(unit) + ", at most " +
         std::to_string(limit);
}

}  // namespace

std::optional<std::string> key_fields_refusal(std::string_view name, const std::optional<std::string>& description,
                                              const std::vector<std::string>& allowed_models) {
  const KeyFieldLimits& limits = kKeyFieldLimits;
  if (name.empty()) return "name must be non-empty";
  if (auto field = invalid_utf8_key_text(name, description, allowed_models)) {
    return std::string(*field) + " is not valid UTF-8";
  }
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
    if (model.size() > limits.model_bytes) {
      return too_long("an allowed_models entry", model.size(), limits.model_bytes, "bytes");
    }
  }
  return std::nullopt;
}

}  // namespace norvix
