/*
 * Checks the arguments of a command call against its spec and keeps the accepted values for typed
 * reading. take_arguments walks the spec in order, tests registered states, opens channels and
 * passes the other values through kind_mismatch, stopping at the first problem with a text for the
 * caller. The TakenArgs getters then look values up by key and convert them without checking
 * again. They therefore depend on that earlier check, and a handler has to read an argument with
 * the getter that fits its declared kind.
 */
#include "commands/arguments.h"

#include <limits>

#include "base/json_numbers.h"
#include "base/utf8.h"

namespace norvix::commands {

namespace {

using Json = nlohmann::json;

// The replace handler swaps invalid UTF-8 for U+FFFD; the default one would throw while an error
// message is being built.
std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The value as a JSON reader names what it found.
std::string unexpected(const Json& value) {
  // Scalars are shown with their value, but arrays and objects only by their kind, which keeps a
  // large payload out of the message.
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + dumped(value) + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + dumped(value) + "`";
    case Json::value_t::number_float: return "floating point `" + dumped(value) + "`";
    case Json::value_t::string: return "string " + dumped(value);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string_view expected(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "a string";
    case ArgKind::U32: return "u32";
    case ArgKind::U64: return "u64";
    case ArgKind::I64: return "i64";
    case ArgKind::F64: return "f64";
    case ArgKind::F32: return "f32";
    case ArgKind::Bool: return "a boolean";
    case ArgKind::TextList:
    case ArgKind::RecordList: return "a sequence";
    case ArgKind::Record: return "a map";
    case ArgKind::RecordForm: return "a map or a sequence";
    case ArgKind::Any: return "any value";
    case ArgKind::State:
    case ArgKind::Channel: break;
  }
  return "a value";
}

// For a value of the wrong JSON type: the string "5" for a U32 gives `invalid type: string "5",
// expected u32`.
std::string invalid_type(const Json& value, ArgKind kind) {
  return "invalid type: " + unexpected(value) + ", expected " + std::string(expected(kind));
}
// For a value of the right JSON type that the kind cannot hold: -1 for a U32 gives "invalid value:
// integer `-1`, expected u32".
std::string invalid_value(const Json& value, ArgKind kind) {
  return "invalid value: " + unexpected(value) + ", expected " + std::string(expected(kind));
}

std::optional<std::string> text_mismatch(const Json& value) {
  if (!value.is_string()) return invalid_type(value, ArgKind::Text);
  // Reached only for strings, because get_ref throws on a value of another type.
  if (!is_valid_utf8(value.get_ref<const std::string&>())) return "invalid unicode in string, expected a string";
  return std::nullopt;
}

std::optional<std::string> unsigned_mismatch(const Json& value, ArgKind kind, std::uint64_t max) {
  // True for signed and unsigned integers alike; a float is refused even when it is whole, such as
  // 3.0.
  if (!value.is_number_integer()) return invalid_type(value, kind);
  // The sign has to be tested before the unsigned read below, where -1 would turn into 2^64-1 and
  // pass as a U64. Values stored as unsigned skip the test, since a large one would look negative
  // when read as signed.
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) return invalid_value(value, kind);
  if (value.get<std::uint64_t>() > max) return invalid_value(value, kind);
  return std::nullopt;
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::optional<std::string> kind_mismatch(ArgKind kind, const Json& value) {
  switch (kind) {
    case ArgKind::Text: return text_mismatch(value);
    case ArgKind::U32: return unsigned_mismatch(value, kind, std::numeric_limits<std::uint32_t>::max());
    case ArgKind::U64: return unsigned_mismatch(value, kind, std::numeric_limits<std::uint64_t>::max());
    case ArgKind::I64:
      // Asked first because is_number_integer is also true for unsigned values.
      // 9223372036854775807 passes and 9223372036854775808 is refused; a value stored as signed
      // fits anyway.
      if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return invalid_value(value, kind);
        }
        return std::nullopt;
      }
      if (value.is_number_integer()) return std::nullopt;
      return invalid_type(value, kind);
    case ArgKind::F64:
      // Integers are accepted too, so 3 is a valid F64 and is read as 3.0.
      if (value.is_number()) return std::nullopt;
      return invalid_type(value, kind);
    case ArgKind::F32:
      if (!value.is_number()) return invalid_type(value, kind);
      if (!json_f32(value)) return invalid_value(value, kind);
      return std::nullopt;
    case ArgKind::Bool:
      if (value.is_boolean()) return std::nullopt;
      return invalid_type(value, kind);
    case ArgKind::TextList:
      if (!value.is_array()) return invalid_type(value, kind);
      // The first bad element decides the message, which does not say where in the list it stands.
      // An empty list passes.
      for (const Json& item : value) {
        if (auto why = text_mismatch(item)) return why;
      }
      return std::nullopt;
    case ArgKind::Record:
      if (value.is_object()) return std::nullopt;
      return invalid_type(value, kind);
    case ArgKind::RecordForm:
      if (value.is_object() || value.is_array()) return std::nullopt;
      return invalid_type(value, kind);
    case ArgKind::RecordList:
      if (value.is_array()) return std::nullopt;
      return invalid_type(value, kind);
    case ArgKind::Any:
    case ArgKind::State:
    // No shape is checked for these kinds; take_arguments handles State and Channel itself before
    // it would get here.
    case ArgKind::Channel: break;
  }
  return std::nullopt;
}

// Maps a state key to the pointer that must be set. An unknown key answers false, so
// take_arguments refuses the call.
bool state_managed(const AppStates& states, CommandArea area, std::string_view key) {
  if (key == "store" || key == "appStore") return states.store != nullptr;
  if (key == "engineManager") return states.models != nullptr;
  if (key == "openaiLocal") return states.local_server != nullptr;
  if (key == "usageAnalytics" || key == "analytics") return states.usage != nullptr;
  if (key == "preheatState") return states.preheat != nullptr;
  if (key == "batchStats") return states.batch_stats != nullptr;
  // This key is shared by several areas, so the command's area decides which state it means: the
  // download state for Downloads, the key manager for ApiKeys. An area not listed here counts as
  // not managed.
  if (key == "state") {
    switch (area) {
      case CommandArea::Downloads: return states.downloads != nullptr;
      case CommandArea::Usage: return states.usage != nullptr;
      case CommandArea::ApiKeys: return states.auth != nullptr;
      case CommandArea::LocalServer:
      case CommandArea::InferencePrefs: return states.local_server != nullptr;
      case CommandArea::RemoteAccess: return states.remote != nullptr;
      case CommandArea::Batch: return states.batch_stats != nullptr;
      default: return false;
    }
  }
  return false;
}

// Returns either the full set of arguments or the first problem in spec order; values taken before
// a failure are dropped with `taken`. With values_only, states and channels are skipped and just
// the JSON values are checked.
Result<TakenArgs, std::string> take_arguments(const CommandSpec& spec, const CommandCall& call,
                                              const AppStates& states, bool values_only) {
  TakenArgs taken;
  // Null when the body holds something other than JSON. That is an error only once an argument
  // needs a value, so a command without such arguments accepts a bytes payload.
  const Json* object = std::get_if<Json>(&call.body);
  for (const ArgSpec& arg : spec.args()) {
    if (arg.kind == ArgKind::State) {
      if (values_only || state_managed(states, spec.area, arg.key)) continue;
      return Err("state not managed for field `" + std::string(arg.key) + "` on command `" + std::string(spec.name) +
                 "`. You must call `.manage()` before using this command");
    }
    if (arg.kind == ArgKind::Channel && values_only) continue;
    if (object == nullptr) {
      return Err("command " + std::string(spec.name) + " expected a value for key " + std::string(arg.key) +
                 " but the IPC call used a bytes payload");
    }
    // A JSON body that is not an object is treated as having no members, so its required arguments
    // are reported as missing.
    const auto member = object->is_object() ? object->find(arg.key) : object->end();
    const bool absent = member == object->end();
    // `absent` is tested first because the end iterator must not be dereferenced. For an optional
    // argument, null and absent are the same: nothing is stored.
    if (absent || member->is_null()) {
      if (arg.optional) continue;
      // A required argument sent as null goes on to the kind check instead: Text answers "invalid
      // type: null, expected a string", while Any accepts and stores the null.
      if (absent) {
        return Err(invalid_args_text(spec.name, arg.key,
                                     "command " + std::string(spec.name) + " missing required key " +
                                         std::string(arg.key)));
      }
    }
    if (arg.kind == ArgKind::Channel) {
      // A call without an open_channel function and a value the function turns down end in the
      // same error.
      std::optional<ChannelSender> sender = call.open_channel ? call.open_channel(*member) : std::nullopt;
      if (!sender) return Err(invalid_args_text(spec.name, arg.key, "invalid type: " + unexpected(*member) +
                                                                        ", expected a channel reference"));
      taken.channel = std::move(sender);
      continue;
    }
    if (auto why = kind_mismatch(arg.kind, *member)) return Err(invalid_args_text(spec.name, arg.key, *why));
    // Only values that passed kind_mismatch are stored; the getters rely on this.
    taken.values_.emplace_back(arg.key, *member);
  }
  return taken;
}

// The pointer refers into values_, so it is good only while this TakenArgs exists and its values
// are unchanged.
const Json* TakenArgs::find(std::string_view key) const {
  for (const auto& [name, value] : values_) {
    if (name == key) return &value;
  }
  return nullptr;
}

const Json& TakenArgs::record(std::string_view key) const {
  // Static because the function returns a reference; callers without a value share this one null.
  static const Json kNull;
  const Json* value = find(key);
  return value ? *value : kNull;
}

// An absent argument and an empty string look alike here; opt_text tells them apart. The other
// getters without opt_ fall back in the same way, to 0, false or an empty list.
std::string TakenArgs::text(std::string_view key) const { return opt_text(key).value_or(std::string()); }

std::optional<std::string> TakenArgs::opt_text(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) return std::nullopt;
  return value->get<std::string>();
}

std::uint32_t TakenArgs::u32(std::string_view key) const { return opt_u32(key).value_or(0); }

std::optional<std::uint32_t> TakenArgs::opt_u32(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) return std::nullopt;
  // The conversion does not check the range. The U32 kind has already done so, but a U64 argument
  // read through this getter would be truncated: 4294967296 would come back as 0.
  return value->get<std::uint32_t>();
}

std::optional<std::uint64_t> TakenArgs::opt_u64(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<std::int64_t> TakenArgs::opt_i64(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) return std::nullopt;
  return value->get<std::int64_t>();
}

double TakenArgs::f64(std::string_view key) const {
  const Json* value = find(key);
  return value ? value->get<double>() : 0.0;
}

bool TakenArgs::boolean(std::string_view key) const {
  const Json* value = find(key);
  return value ? value->get<bool>() : false;
}

std::vector<std::string> TakenArgs::text_list(std::string_view key) const {
  return opt_text_list(key).value_or(std::vector<std::string>());
}

std::optional<std::vector<std::string>> TakenArgs::opt_text_list(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) return std::nullopt;
  // Throws if an element is not a string, which the TextList check rules out; a RecordList
  // argument has no such check on its elements.
  return value->get<std::vector<std::string>>();
}

}  // namespace norvix::commands
