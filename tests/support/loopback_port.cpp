/*
 * Draws random ports and test-binds each on the host until one succeeds; the probe socket is
 * closed at once, so the port is not reserved.
 */
#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace norvix::test {

std::uint16_t free_loopback_port(const char* host) {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  std::random_device rd;
  for (;;) {
    // With low at 32768 this spans 10000 to 32767; the max keeps the divisor at least 1.
    const auto port = static_cast<std::uint16_t>(10'000 + rd() % static_cast<unsigned>(std::max(low - 10'000, 1)));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
}

}  // namespace norvix::test
