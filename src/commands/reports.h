// The monitoring page's reports over the tuner's and the upgrade machinery's
// tables: a model's autonomy status, the weekly autonomy report, the upgrade
// event report, the upgrade-safety thresholds (read, set, the weekly
// self-adjustment) and a rule-based first look at an upgrade's release notes.
//
// Functions over the store; "now" (Unix ms) comes in so a report can be
// checked against fixed weeks. Blocking (SQLite); safe from any thread.
// Every store failure is an AppError::Internal carrying the store's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/upgrade_rows.h"

namespace norvix {
class AppStore;
}

namespace norvix::commands {

// Monday 00:00 UTC of the week holding `ms` (never below 0).
std::int64_t week_start_ms(std::int64_t ms);
// "timeout", "queue", "memory" or "other" for a failed turn's error text.
std::string_view classify_turn_error(std::string_view error);

// Retune and degradation state of the trimmed model id; a blank id is a
// ValidationError.
Result<nlohmann::ordered_json> model_autonomy_status(AppStore& store, std::string_view model_id);

// Turns and tuner events per family and week over the last `weeks` weeks
// (absent: 4; 0 counts as 1; at most 12). The turns are the 120 the store keeps.
Result<nlohmann::ordered_json> autonomy_weekly_report(AppStore& store, std::optional<std::uint32_t> weeks,
                                                      std::int64_t now_ms);

// Upgrade events newest first, of one family (trimmed, lower-cased; blank
// means all) and at most `limit` of them (absent: 200; 1..2000).
Result<nlohmann::ordered_json> upgrade_report(AppStore& store, const std::optional<std::string>& family,
                                              std::optional<std::uint32_t> limit, std::int64_t now_ms);

// The thresholds as the front end sends them: an object with the ten members
// (unknown ones ignored) or an array of the ten values in order. Read by a
// pass that refuses a repeated member; a fault answers the reason.
Result<UpgradeSafetyConfig, std::string> read_upgrade_safety_config_payload(std::string_view json_text);
// Brings the thresholds into range, stamps them with `now_ms` and stores them.
Status<> set_upgrade_safety_config(AppStore& store, UpgradeSafetyConfig config, std::int64_t now_ms);
// Loosens or tightens the rollout window and p95 ratio by last week's
// degradations, stores the result (changed or not) and answers it.
Result<UpgradeSafetyConfig> run_weekly_ops_loop(AppStore& store, std::int64_t now_ms);

// {"analysis": {...}, "strategy": {...}} from the three texts.
nlohmann::ordered_json analyze_upgrade_impact(std::string_view release_notes, std::string_view hardware_profile,
                                              std::string_view weekly_summary);

}  // namespace norvix::commands
