/*
 * Looks up rows of the compile-time command table and renders the table as JSON. Lookups give
 * pointers into the table itself, which command_index turns back into positions.
 */
#include "commands/catalogue.h"

namespace norvix::commands {

// The result points at static data and stays valid for the life of the program.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& spec : kCommands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// `spec` must be a row of the table, as find_command returns it; the subtraction has no meaning
// for a copy. The fourth row gives 3.
std::size_t command_index(const CommandSpec& spec) { return static_cast<std::size_t>(&spec - kCommands.data()); }

std::string_view arg_kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "text";
    case ArgKind::U32: return "u32";
    case ArgKind::U64: return "u64";
    case ArgKind::I64: return "i64";
    case ArgKind::F64: return "f64";
    case ArgKind::F32: return "f32";
    case ArgKind::Bool: return "bool";
    case ArgKind::TextList: return "text list";
    case ArgKind::Record: return "record";
    case ArgKind::RecordForm: return "record (map or sequence)";
    case ArgKind::RecordList: return "record list";
    case ArgKind::Any: return "any value";
    case ArgKind::State: return "shared state";
    case ArgKind::Channel: return "channel";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind lacks its case.
  return "text";
}

std::string_view error_form_name(ErrorForm form) {
  switch (form) {
    case ErrorForm::AppError: return "AppError";
    case ErrorForm::Text: return "text";
    case ErrorForm::None: return "none";
  }
  return "none";
}

nlohmann::json catalogue_json() {
  nlohmann::json commands = nlohmann::json::array();
  for (const CommandSpec& spec : kCommands) {
    // Stays an array for a command without arguments, so readers get [] and not null.
    nlohmann::json args = nlohmann::json::array();
    for (const ArgSpec& arg : spec.args()) {
      args.push_back({{"key", arg.key}, {"kind", arg_kind_name(arg.kind)}, {"optional", arg.optional}});
    }
    commands.push_back({{"name", spec.name},
                        {"sync", spec.sync},
                        {"error", error_form_name(spec.error)},
                        {"appHandle", spec.app_handle},
                        {"args", std::move(args)}});
  }
  return commands;
}

}  // namespace norvix::commands
