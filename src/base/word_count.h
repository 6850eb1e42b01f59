// Word counting by Unicode whitespace. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace norvix {

// The number of maximal runs of characters that are not (Unicode) whitespace.
std::size_t count_words(std::string_view s);

}  // namespace norvix
