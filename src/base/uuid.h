// Random identifiers. Any thread (each thread has its own generator).
#pragma once

#include <string>

namespace norvix {

// A random version-4 UUID in its lower-case hyphenated form (36 characters).
std::string random_uuid_v4();

}  // namespace norvix
