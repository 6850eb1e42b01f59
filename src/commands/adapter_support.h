// Small helpers the adapter families share: the shared states a body relies
// on without naming them as parameters, and list shaping.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_body.h"

namespace norvix::commands {

// The state, or a throw (answered as an internal failure) naming the field
// the set-up failed to register.
template <class T>
T& registered(const std::shared_ptr<T>& state, const CommandSpec& spec, std::string_view field) {
  if (!state) {
    throw std::runtime_error("state not managed for field `" + std::string(field) + "` on command `" +
                             std::string(spec.name) + "`");
  }
  return *state;
}

// Each item through its record writer, in order.
template <class T, class Writer>
nlohmann::ordered_json json_list(const std::vector<T>& items, Writer write) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const T& item : items) list.push_back(write(item));
  return list;
}

}  // namespace norvix::commands
