/*
 * Looks for each known family name in turn inside the normalised id.
 */
#include "base/model_family.h"

#include <array>

#include "base/text.h"

namespace norvix {
namespace {

// Order decides when several names occur: an id with both "llama" and "deepseek" yields "llama".
constexpr std::array<std::string_view, 8> kFamilies{"qwen", "gemma", "glm",     "llama",
                                                    "mistral", "deepseek", "phi", "yi"};

}  // namespace

std::string detect_model_family(std::string_view model_id) {
  const std::string id = ascii_lower(trim(model_id));
  for (auto family : kFamilies) {
    if (id.find(family) != std::string::npos) return std::string(family);
  }
  return "other";
}

}  // namespace norvix
