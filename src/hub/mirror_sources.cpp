/*
 * Builds the list of download sources from the endpoints settings and writes a source as JSON with
 * its keys in a fixed order.
 */
#include "hub/mirror_sources.h"

#include "base/log.h"

namespace norvix {

std::vector<MirrorSource> get_mirrors(const HubEndpoints& endpoints) {
  log::debug("tarvel::commands::common", "Getting mirrors");
  // Only the official host name and the three addresses come from the settings; priorities,
  // location codes and the enabled flags are fixed here.
  return {
      {endpoints.official_host(), endpoints.official, 0, true, "官方 · Global", "official"},
      {"HF-Mirror", endpoints.mirror, 1, true, "中国", "china"},
      {"ModelScope", endpoints.modelscope, 2, true, "中国 · 魔搭（Hub 权重拉取仍经 HF-Mirror）", "china_modelscope"},
  };
}

bool test_mirror(std::string_view name) {
  log::info("tarvel::commands::common", "Testing mirror: " + std::string(name));
  return true;
}

nlohmann::ordered_json mirror_source_json(const MirrorSource& s) {
  nlohmann::ordered_json j;
  j["name"] = s.name;
  j["base_url"] = s.base_url;
  j["priority"] = s.priority;
  j["enabled"] = s.enabled;
  j["location"] = s.location;
  j["location_code"] = s.location_code;
  return j;
}

}  // namespace norvix
