// The member names of a JSON object in the order it holds them: for tests
// that check the order in which a record's members reach the page.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvix::test {

inline std::vector<std::string> member_names(const nlohmann::ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

}  // namespace norvix::test
