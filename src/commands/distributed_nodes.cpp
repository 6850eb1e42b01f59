/*
 * Answers the cluster commands with fixed values; no node is contacted and nothing is stored. The
 * commands that take a `request` record first check it against a table of field names and types,
 * so a malformed record gets an argument error and a well-formed one gets the fixed answer. The
 * remaining commands do not look at their context at all.
 */
#include "commands/distributed_nodes.h"

#include <span>
#include <string_view>

#include "commands/adapter_support.h"

namespace norvix::commands {

namespace {

enum class Field { Text, Integer, Number, Bool, TextList };

// Filled by position as key, kind, optional; an entry that gives only two values is a required
// field.
struct FieldSpec {
  std::string_view key;
  Field kind;
  bool optional = false;
};

constexpr FieldSpec kInitializeFields[] = {
    {"cluster_name", Field::Text},      {"bind_address", Field::Text},
    {"port", Field::Integer},           {"balance_strategy", Field::Text},
    {"max_concurrent_requests", Field::Integer}, {"enable_kv_sync", Field::Bool},
    {"enable_failover", Field::Bool},
};
constexpr FieldSpec kRegisterFields[] = {
    {"node_id", Field::Text}, {"node_name", Field::Text}, {"address", Field::Text},
    {"port", Field::Integer}, {"models", Field::TextList},
};
// Optional goes by the flag, not by position: `stream` comes after the optional fields and is
// still required.
constexpr FieldSpec kGenerateFields[] = {
    {"prompt", Field::Text},
    {"model_id", Field::Text},
    {"session_id", Field::Text, true},
    {"max_tokens", Field::Integer, true},
    {"temperature", Field::Number, true},
    {"top_p", Field::Number, true},
    {"stream", Field::Bool},
};

bool field_matches(Field kind, const nlohmann::json& v) {
  switch (kind) {
    case Field::Text: return v.is_string();
    // True for signed and unsigned integers but not for a float, so 8080 passes and 8080.0 does
    // not; Field::Number takes both.
    case Field::Integer: return v.is_number_integer();
    case Field::Number: return v.is_number();
    case Field::Bool: return v.is_boolean();
    // An empty list passes; one element that is not a string refuses the whole list.
    case Field::TextList:
      if (!v.is_array()) return false;
      for (const auto& item : v) {
        if (!item.is_string()) return false;
      }
      return true;
  }
  return false;
}

std::span<const FieldSpec> fields_of(ClusterRecord kind) {
  switch (kind) {
    case ClusterRecord::InitializeCoordinator: return kInitializeFields;
    case ClusterRecord::RegisterWorker: return kRegisterFields;
    case ClusterRecord::DistributedGenerate: return kGenerateFields;
  }
  return {};
}

}  // namespace

// Returns the first mismatch in table order, or nothing when the record fits. Only the table's
// keys are looked up, so extra keys are ignored. For DistributedGenerate, an empty object gives
// "missing field `prompt`".
std::optional<std::string> cluster_record_mismatch(ClusterRecord kind, const nlohmann::json& value) {
  if (!value.is_object()) return std::string("expected a map");
  for (const FieldSpec& field : fields_of(kind)) {
    auto it = value.find(field.key);
    // Null counts as absent for an optional field only. A `session_id` of null is skipped, while a
    // `prompt` of null goes on to the type check and is reported as an invalid type, not as
    // missing.
    if (it == value.end() || (field.optional && it->is_null())) {
      if (field.optional) continue;
      return "missing field `" + std::string(field.key) + "`";
    }
    if (!field_matches(field.kind, *it)) return "invalid type for field `" + std::string(field.key) + "`";
  }
  return std::nullopt;
}

// The refusal is in the data: the command itself succeeds, so the page has to read `success`
// rather than wait for an error.
nlohmann::ordered_json initialize_coordinator_answer() {
  return {{"success", false}, {"message", "分布式协调器暂未实现"}, {"node_id", ""}};
}

nlohmann::ordered_json register_worker_answer() { return {{"success", false}, {"message", "分布式功能暂未实现"}}; }

nlohmann::ordered_json cluster_status_answer() {
  return {{"name", "default"},
          {"online_nodes", 0},
          {"total_nodes", 0},
          {"available_models", nlohmann::ordered_json::array()},
          {"total_memory_mb", 0},
          {"total_gpu_memory_mb", 0},
          {"is_healthy", false}};
}

// Plain strings in braces become a JSON array; the pairs in the answers above become an object
// because each starts with a string key.
nlohmann::ordered_json balance_strategies() {
  return {"round_robin",         "weighted_round_robin", "least_connections", "weighted_least_connections",
          "response_time",       "weighted_response_time"};
}

nlohmann::ordered_json distributed_config_answer() {
  // This strategy is also one of the names in balance_strategies; keep the two in step.
  return {{"balance_strategy", "round_robin"}, {"cluster_name", "default"}};
}

namespace {

// The record argument checked, then the fixed answer.
template <ClusterRecord Kind>
Reply checked(const CommandContext& ctx, Reply answer) {
  if (auto why = cluster_record_mismatch(Kind, ctx.args.record("request"))) {
    // Sent as it is, not through fail_text, so an AppError command does not get it wrapped as an
    // Internal error.
    return {false, invalid_args_text(ctx.spec.name, "request", *why)};
  }
  return answer;
}

Reply initialize_coordinator_command(const CommandContext& ctx) {
  return checked<ClusterRecord::InitializeCoordinator>(ctx, succeed(initialize_coordinator_answer()));
}
Reply register_worker_node_command(const CommandContext& ctx) {
  return checked<ClusterRecord::RegisterWorker>(ctx, succeed(register_worker_answer()));
}
// Ends in a failure either way: a bad record gets the argument error, a good one the refusal text
// in the command's own error form.
Reply distributed_generate_command(const CommandContext& ctx) {
  return checked<ClusterRecord::DistributedGenerate>(ctx, fail_text(ctx.spec, kDistributedGenerateRefusal));
}
Reply unregister_worker_node_command(const CommandContext&) { return succeed(false); }
Reply get_cluster_status_command(const CommandContext&) { return succeed(cluster_status_answer()); }
// An explicit empty array, since succeed() without a value would send null.
Reply get_worker_nodes_command(const CommandContext&) { return succeed(nlohmann::json::array()); }
Reply shutdown_coordinator_command(const CommandContext&) { return succeed(true); }
Reply get_balance_strategies_command(const CommandContext&) { return succeed(balance_strategies()); }
Reply save_distributed_config_command(const CommandContext&) { return succeed(true); }
Reply load_distributed_config_command(const CommandContext&) { return succeed(distributed_config_answer()); }

// The names must match the command table exactly; find_body skips one that does not, and its
// command is then answered as not available.
constexpr CommandBinding kBindings[] = {
    {"initialize_coordinator", &initialize_coordinator_command},
    {"register_worker_node", &register_worker_node_command},
    {"unregister_worker_node", &unregister_worker_node_command},
    {"get_cluster_status", &get_cluster_status_command},
    {"get_worker_nodes", &get_worker_nodes_command},
    {"distributed_generate", &distributed_generate_command},
    {"shutdown_coordinator", &shutdown_coordinator_command},
    {"get_balance_strategies", &get_balance_strategies_command},
    {"save_distributed_config", &save_distributed_config_command},
    {"load_distributed_config", &load_distributed_config_command},
};

}  // namespace

std::span<const CommandBinding> distributed_node_commands() { return kBindings; }

}  // namespace norvix::commands
