// The cluster commands: no cluster exists, so each answers a fixed value or
// the fixed "not implemented" text after checking the shape of its argument.
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace norvix::commands {

enum class ClusterRecord { InitializeCoordinator, RegisterWorker, DistributedGenerate };

// Why `value` is not a record of that kind ("missing field `port`", ...), or
// nullopt when it is one. Members beyond the record's are ignored.
std::optional<std::string> cluster_record_mismatch(ClusterRecord kind, const nlohmann::json& value);

nlohmann::ordered_json initialize_coordinator_answer();
nlohmann::ordered_json register_worker_answer();
nlohmann::ordered_json cluster_status_answer();
nlohmann::ordered_json balance_strategies();
nlohmann::ordered_json distributed_config_answer();
inline constexpr const char* kDistributedGenerateRefusal = "分布式生成功能暂未实现";

}  // namespace norvix::commands
