// Standard base64 (RFC 4648 alphabet, with padding). Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvix {

std::string base64_encode(std::string_view bytes);

// Strict decode: standard alphabet, length a multiple of 4, padding only at
// the end. nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace norvix
