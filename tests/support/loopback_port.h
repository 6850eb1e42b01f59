// A loopback port for a test's own listener.
#pragma once

#include <cstdint>

namespace norvix::test {

// A port on `host` that was free a moment ago, below the ephemeral range, so
// no outgoing connection of a parallel test takes it before its use.
std::uint16_t free_loopback_port(const char* host = "127.0.0.1");

}  // namespace norvix::test
