// The built-in download sources (official Hub, default mirror, ModelScope)
// and the command-line views of them: the table and the reachability test.
//
// The list is fixed in code. Pure functions apart from the injected probe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "downloads/hub_hosts.h"

namespace norvix {

struct MirrorSource {
  std::string name;
  std::string base_url;
  std::uint32_t priority = 0;
  bool enabled = true;
  std::string location;
};

// The official Hub's row is named after its host (kHubDomain); the default
// mirror's address is the one downloads use (kDefaultMirrorBase).
inline constexpr std::string_view kModelScopeBaseUrl = "https://www.modelscope.cn";

// The three rows, priorities 0, 1, 2.
std::vector<MirrorSource> get_mirrors();
// The desktop command's body: logs the name and answers true; it measures nothing.
bool test_mirror(std::string_view name);
nlohmann::ordered_json mirror_source_json(const MirrorSource& source);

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
