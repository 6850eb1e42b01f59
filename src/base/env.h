// Reading settings from the process environment.
//
// Values that are unset or not valid UTF-8 count as absent. Nothing here
// writes the environment: settings that child processes inherit live in
// process-wide cells and are copied into each child's environment at spawn.
// Safe from any thread while nobody changes the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvix {

// The variable's value when it is set and valid UTF-8 (untrimmed, maybe empty).
std::optional<std::string> read_env(std::string_view name);

// The trimmed value of the first of the two variables whose trimmed value is
// not empty; nullopt when both are unset, not UTF-8 or blank.
std::optional<std::string> read_env_pair(std::string_view first, std::string_view second);

// The trimmed value parsed as a decimal unsigned 32-bit number; nullopt when
// unset, unparsable, out of range or zero.
std::optional<std::uint32_t> read_env_u32(std::string_view name);

}  // namespace norvix
