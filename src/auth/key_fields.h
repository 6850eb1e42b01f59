// The bounds of the texts a caller stores with a new API key, one table for
// every way a key is made (the key routes, the desktop command and
// `vesm api-key create`), and the one check that applies it. Keys stored
// before a bound existed still load and work; only new ones are refused.
// Constants and a pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvix {

struct KeyFieldLimits {
  std::size_t name_chars;         // Unicode code points, after trimming
  std::size_t description_chars;  // Unicode code points, after trimming
  std::size_t model_bytes;        // bytes of one allowed model id: a Hub id and a file name
  std::size_t models;             // allowed model entries, after dropping blanks and repeats
};

inline constexpr KeyFieldLimits kKeyFieldLimits{128, 1024, 256, 256};

// Why the texts of a new key (already trimmed and normalised) cannot be
// stored: an empty name, a text that is not UTF-8 or holds a control
// character, a blank allowed_models entry, or a bound of kKeyFieldLimits
// broken; nullopt when they fit. The text names the field.
std::optional<std::string> key_fields_refusal(std::string_view name, const std::optional<std::string>& description,
                                              const std::vector<std::string>& allowed_models);

}  // namespace norvix
