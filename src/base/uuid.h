// Random identifiers. Any thread (each thread has its own generator).
#pragma once

#include <span>
#include <string>

namespace norvix {

// A random version-4 UUID in its lower-case hyphenated form (36 characters).
std::string random_uuid_v4();
// The same, written over `out`.
void random_uuid_v4(std::span<char, 36> out);

}  // namespace norvix
