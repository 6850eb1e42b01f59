// Taking a command's arguments out of one call: value arguments from the
// argument object by key and kind, shared states from the application's
// states, the per-call channel from its reference. The first argument that
// cannot be taken ends the call with a text failure; nothing later is read.
//
// Plain values; a TakenArgs belongs to the one job running its call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "commands/bridge.h"
#include "commands/catalogue.h"

namespace norvix::commands {

// The value arguments of one call, each checked against its kind. Accessors
// name a key of the command's table row; an optional key that was absent or
// null reads as nullopt.
class TakenArgs {
 public:
  const nlohmann::json* find(std::string_view key) const;

  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::optional<std::uint32_t> opt_u32(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  std::optional<std::int64_t> opt_i64(std::string_view key) const;
  double f64(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_text_list(std::string_view key) const;
  // A record or record list as sent.
  const nlohmann::json& record(std::string_view key) const;

  std::optional<ChannelSender> channel;

 private:
  friend Result<TakenArgs, std::string> take_arguments(const CommandSpec&, const CommandCall&, const AppStates&,
                                                       bool);
  std::vector<std::pair<std::string_view, nlohmann::json>> values_;
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// Why `value` is not of `kind`, worded like a JSON reader; nullopt when it is.
std::optional<std::string> kind_mismatch(ArgKind kind, const nlohmann::json& value);

// Whether the state a parameter names is registered.
bool state_managed(const AppStates& states, CommandArea area, std::string_view key);

// Takes every argument in table order. With `values_only`, shared states and
// the channel are skipped (a command that is not built takes its values only).
Result<TakenArgs, std::string> take_arguments(const CommandSpec& spec, const CommandCall& call,
                                              const AppStates& states, bool values_only);

}  // namespace norvix::commands
