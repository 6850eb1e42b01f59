// The command-line views of the download sources: the table and the
// reachability test.
//
// Pure functions apart from the injected probe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "hub/mirror_sources.h"

namespace norvix {

namespace cli {

// The `mirror list` table.
void print_mirror_table(const std::vector<MirrorSource>& sources, std::ostream& out);

// base_url without its trailing slashes, plus one "/".
std::string mirror_probe_address(std::string_view base_url);

// True when a GET of the address answered 2xx within the time-out.
using MirrorProbe = std::function<bool(const std::string& address)>;

// The `mirror test` lines: the sources matching `name` (trimmed, ASCII case
// ignored; all when absent) probed one after the other. False when no source matched.
bool run_mirror_probes(const std::vector<MirrorSource>& sources, const std::optional<std::string>& name,
                       const MirrorProbe& probe, std::ostream& out);

// A GET through libcurl with a total time-out; redirects are not followed.
bool http_probe_2xx(const std::string& address, long timeout_seconds);

}  // namespace cli
}  // namespace norvix
