// The machine's LAN IPv4 addresses from the network-interface list.
// Safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace norvix::platform {

// Dotted-decimal IPv4 addresses of every interface entry, without 127.x.x.x,
// 0.0.0.0 and 255.255.255.255; interface flags are not consulted. Sorted in
// byte order without duplicates; empty when the list cannot be read.
std::vector<std::string> lan_ipv4_addresses();

}  // namespace norvix::platform
