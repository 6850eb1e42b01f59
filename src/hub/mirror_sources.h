// The download sources offered to the user (official Hub, default mirror,
// ModelScope), built from the Hub endpoints settings value, and the desktop
// commands over them.
//
// Pure functions apart from their log events; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "endpoints/hub_endpoints.h"

namespace norvix {

struct MirrorSource {
  std::string name;
  std::string base_url;
  std::uint32_t priority = 0;
  bool enabled = true;
  std::string location;       // where it is, in Chinese, for older readers
  std::string location_code;  // the same as a stable code: "official", "china", "china_modelscope"
};

// The three rows, priorities 0, 1, 2; the official row is named after the
// official Hub's host name (the preferred-mirror value that selects it).
std::vector<MirrorSource> get_mirrors(const HubEndpoints& endpoints);
// The command line's record of a mirror test it ran itself: logs the name and
// answers true; it measures nothing (the desktop command asks the mirror).
bool test_mirror(std::string_view name);
nlohmann::ordered_json mirror_source_json(const MirrorSource& source);

}  // namespace norvix
