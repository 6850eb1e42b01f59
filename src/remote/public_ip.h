// This machine's public IPv4 address as the public-IP echo service of the
// settings reports it: one GET, bounded in time and size. Blocking (libcurl);
// run it on the blocking pool. Any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "remote/remote_settings.h"

namespace norvix {

// The longest answer read; a longer one is not an address.
inline constexpr std::size_t kMaxPublicIpAnswerBytes = 64;

// The address an answer gives: only a 2xx answer of at most
// kMaxPublicIpAnswerBytes whose trimmed text is a dotted IPv4 address.
std::optional<std::string> read_public_ip_answer(long status, std::string_view body);

// Absent when the request fails, times out or the answer is no address.
std::optional<std::string> lookup_public_ipv4(const RemoteSettings& settings);

}  // namespace norvix
