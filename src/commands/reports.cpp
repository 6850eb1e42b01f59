/*
 * Builds the autonomy and upgrade reports from stored turns and events, and reads, bounds and
 * adjusts the thresholds that guard upgrades. The weekly report folds turns and events into one
 * map keyed by family and week, then writes it out in key order. A safety payload is first read
 * strictly into a record, then clamped and saved, while the weekly loop nudges the saved record by
 * how many degrades it finds. Impact analysis uses no store and works on its three texts alone.
 * Time comes in as an argument, and the handlers at the end supply the clock.
 */
#include "commands/reports.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "commands/adapter_support.h"
#include "downloads/strict_json.h"
#include "inference/mlx_profile_store.h"
#include "inference/upgrade_commands.h"
#include "storage/app_store.h"

namespace norvix::commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Seven days of 86,400,000 ms. The 64-bit type matters, since twelve weeks come to 7,257,600,000
// ms, more than 32 bits hold.
constexpr std::int64_t kWeekMs = 604'800'000;
constexpr std::int64_t kDayMs = 86'400'000;
// The status looks no further back than this many events, so an older retune or degrade shows as
// null there.
constexpr std::int64_t kRecentAutonomyEvents = 32;
constexpr std::size_t kAnomalyTop = 5;

// Comparing with max - b detects the overflow without causing it: for a = max and b = 1, a is
// greater than max - 1, and the result stays at max instead of wrapping to 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Keeps the key in the reply with a null value, so readers can tell "no value" from a real zero.
template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// One (family, week) cell of the weekly report.
struct WeekCounters {
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  // Sums the durations of failed turns too, matching requests as the divisor of the average.
  std::uint64_t duration_sum = 0;
  std::uint64_t retunes = 0;
  std::uint64_t retune_successes = 0;
  double tps_sum = 0;
  // Counts the successful retunes that came with a speed, which can be fewer than
  // retune_successes; the average divides by this one.
  std::uint64_t tps_count = 0;
  std::uint64_t degrades = 0;
};

using WeekKey = std::pair<std::string, std::int64_t>;  // (family, week start): the report's order
using AnomalyCounts = std::map<std::string, std::map<std::string, std::uint64_t>>;

ordered_json week_point_json(std::int64_t week_start, const WeekCounters& c) {
  const double requests = static_cast<double>(c.requests);
  ordered_json point;
  point["weekStartMs"] = week_start;
  point["requestCount"] = c.requests;
  point["errorCount"] = c.errors;
  // A cell made by events alone has no requests, and the test avoids 0/0, which would give NaN.
  // With 12 requests and 3 errors the rate is 0.25.
  point["errorRate"] = c.requests == 0 ? 0.0 : static_cast<double>(c.errors) / requests;
  point["avgDurationMs"] = c.requests == 0 ? 0.0 : static_cast<double>(c.duration_sum) / requests;
  point["retuneCount"] = c.retunes;
  point["retuneSuccessCount"] = c.retune_successes;
  // The key is left out, not set to null or 0, when no retune in that week reported a speed.
  if (c.tps_count > 0) point["retuneAvgTps"] = c.tps_sum / static_cast<double>(c.tps_count);
  point["degradeCount"] = c.degrades;
  return point;
}

// The family's most frequent reasons, ties by reason ascending.
ordered_json anomaly_top(const std::map<std::string, std::uint64_t>& counts) {
  std::vector<std::pair<std::string, std::uint64_t>> sorted(counts.begin(), counts.end());
  // The map hands over the reasons in ascending order and the stable sort keeps that order among
  // equal counts: memory 2, queue 5, timeout 2 becomes queue, memory, timeout. A plain sort would
  // not promise this.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (sorted.size() > kAnomalyTop) sorted.resize(kAnomalyTop);
  ordered_json top = ordered_json::array();
  for (const auto& [reason, count] : sorted) top.push_back(ordered_json{{"reason", reason}, {"count", count}});
  return top;
}

ordered_json weekly_families_json(const std::map<WeekKey, WeekCounters>& points, const AnomalyCounts& anomalies) {
  // An empty map that outlives the call, so a family without reasons can use the same path as the
  // others.
  static const std::map<std::string, std::uint64_t> kNone;
  ordered_json families = ordered_json::array();
  // The header has no increment because the inner loop moves the iterator. It takes at least one
  // cell each time, as the first cell matches its own family, so the outer loop ends. This relies
  // on the map keeping a family's weeks next to each other.
  for (auto it = points.begin(); it != points.end();) {
    const std::string& family = it->first.first;
    ordered_json weeks = ordered_json::array();
    for (; it != points.end() && it->first.first == family; ++it) weeks.push_back(week_point_json(it->first.second, it->second));
    // Families are listed from the points alone. No reason is lost by that, because the report
    // creates a family's cell before it counts a reason for it.
    const auto reasons = anomalies.find(family);
    ordered_json report;
    report["modelFamily"] = family;
    report["points"] = std::move(weeks);
    report["anomalyTop"] = anomaly_top(reasons == anomalies.end() ? kNone : reasons->second);
    families.push_back(std::move(report));
  }
  return families;
}

// Held at 0 or above, so that the later cast to an unsigned time cannot turn a negative start into
// a huge one.
std::int64_t since_ms(std::int64_t now_ms, std::int64_t span_ms) { return std::max<std::int64_t>(now_ms - span_ms, 0); }

std::string_view trimmed(std::string_view text) { return trim(text); }

}  // namespace

// Gives the Monday, 00:00 UTC, of the week that holds the time. Negative times are rounded down,
// not toward zero: -1 ms becomes second -1 and then day -1.
std::int64_t week_start_ms(std::int64_t ms) {
  const std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const std::int64_t day = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  // Day 0 (1970-01-01) was a Thursday: three days after a Monday.
  const std::int64_t since_monday = ((day + 3) % 7 + 7) % 7;
  // Day 10 (Sunday 1970-01-11) is 6 days past its Monday, so it gives day 4, or 345,600,000 ms.
  // Day 0 would go back to day -3 and is raised to 0.
  return std::max<std::int64_t>((day - since_monday) * kDayMs, 0);
}

// The first match wins, so the order of the tests matters: "queue wait timeout" is a timeout, not
// a queue error. The text is lowercased once because the words searched for are lowercase.
std::string_view classify_turn_error(std::string_view error) {
  const std::string text = ascii_lower(error);
  if (contains(text, "timeout")) return "timeout";
  if (contains(text, "queue full") || contains(text, "queue wait")) return "queue";
  if (contains(text, "memory") || contains(text, "oom") || contains(text, "metal")) return "memory";
  return "other";
}

Result<ordered_json> model_autonomy_status(AppStore& store, std::string_view model_id) {
  // The trimmed id is used for each lookup and is also the one sent back, so surrounding blanks in
  // the request make no difference.
  const std::string id(trimmed(model_id));
  if (id.empty()) return Err(AppError::validation("model_id 不能为空"));
  auto profile = load_mlx_model_profile(store, id);
  if (!profile) return Err(AppError::internal(std::move(profile).error()));
  auto events = list_recent_autonomy_events(store, id, kRecentAutonomyEvents);
  if (!events) return Err(AppError::internal(events.error().message()));

  // The loop keeps the first event of each kind, and lastEventAtMs takes the front of the list;
  // both depend on the events being ordered newest first.
  std::optional<std::string> retune_trigger;
  const AutonomyEventRecord* degrade = nullptr;
  for (const AutonomyEventRecord& event : *events) {
    if (!retune_trigger && event.event_type == "retune_scheduled") retune_trigger = event.trigger_reason;
    // Points into the events list, which therefore must stay alive and unchanged until the reply
    // is filled.
    if (degrade == nullptr && event.event_type == "degrade_applied") degrade = &event;
  }
  std::optional<std::int64_t> retune_at;
  if (profile->tuning_run_meta) retune_at = std::max<std::int64_t>(profile->tuning_run_meta->tuned_at_ms, 0);
  // Level 0 stands both for no degrade among the events read and for a degrade recorded without a
  // level.
  const std::int64_t level = degrade && degrade->degrade_level ? *degrade->degrade_level : 0;

  ordered_json out;
  out["modelId"] = id;
  out["modelFamily"] = store.get_model_family(id);
  out["lastRetuneAtMs"] = or_null(retune_at);
  out["lastRetuneTrigger"] = or_null(retune_trigger);
  out["lastDegradeAtMs"] = degrade ? json(degrade->created_at_ms) : json(nullptr);
  // Clamped before the cast, because a stored -1 would otherwise come out as 4,294,967,295.
  out["degradeLevel"] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(level, 0, UINT32_MAX));
  out["lastDegradeReason"] = degrade ? or_null(degrade->error_class) : json(nullptr);
  out["lastEventAtMs"] = events->empty() ? json(nullptr) : json(events->front().created_at_ms);
  return out;
}

Result<ordered_json> autonomy_weekly_report(AppStore& store, std::optional<std::uint32_t> weeks, std::int64_t now_ms) {
  // Four weeks by default; a request for 0 becomes 1 and one for 50 becomes 12. The value used is
  // sent back as "weeks".
  const std::uint32_t window = std::clamp<std::uint32_t>(weeks.value_or(4), 1, 12);
  // The span runs back from now and is not aligned to Mondays. With one week asked for on a
  // Wednesday it starts the Wednesday before, so the report can hold two week points, the older
  // one covering part of its week.
  const std::int64_t since = since_ms(now_ms, window * kWeekMs);
  std::map<WeekKey, WeekCounters> points;
  AnomalyCounts anomalies;

  auto usage = store.load_usage_analytics();
  if (!usage) return Err(AppError::internal(usage.error().message()));
  for (const CompletedTurn& turn : usage->turns) {
    if (turn.started_at_ms < static_cast<std::uint64_t>(since)) continue;
    const std::string family = store.get_model_family(turn.model_id);
    // Capped before the cast, since an unsigned time above INT64_MAX would become negative.
    const auto start = static_cast<std::int64_t>(std::min<std::uint64_t>(turn.started_at_ms, INT64_MAX));
    // Creates a zeroed cell on first use; turns and events of the same family and week then share
    // it.
    WeekCounters& point = points[{family, week_start_ms(start)}];
    point.requests = saturating_add(point.requests, 1);
    point.duration_sum = saturating_add(point.duration_sum, turn.duration_ms);
    // Requests and duration are already counted here for both outcomes; what follows is for
    // failures. A failed turn without an error text raises the error count but adds no reason.
    if (turn.success) continue;
    point.errors = saturating_add(point.errors, 1);
    if (turn.error) {
      std::uint64_t& count = anomalies[family][std::string(classify_turn_error(*turn.error))];
      count = saturating_add(count, 1);
    }
  }

  // The same start is used as for the turns, so both halves of the report cover the same span. A
  // week with events but no turns gets a cell of its own.
  auto events = list_autonomy_events_since(store, since);
  if (!events) return Err(AppError::internal(events.error().message()));
  for (const AutonomyEventRecord& event : *events) {
    WeekCounters& point = points[{event.model_family, week_start_ms(event.created_at_ms)}];
    if (event.event_type == "retune_scheduled") {
      point.retunes = saturating_add(point.retunes, 1);
    } else if (event.event_type == "retune_succeeded") {
      point.retune_successes = saturating_add(point.retune_successes, 1);
      if (event.best_generation_tps) {
        const double tps = *event.best_generation_tps;
        // One NaN would make the whole average NaN, so it adds 0, as does a negative speed. The
        // sample still counts: speeds of 40 and NaN average to 20.
        point.tps_sum += std::isnan(tps) || tps < 0 ? 0.0 : tps;
        point.tps_count = saturating_add(point.tps_count, 1);
      }
    } else if (event.event_type == "degrade_applied") {
      point.degrades = saturating_add(point.degrades, 1);
      if (event.error_class) {
        // Degrade classes go into the same table as the classes of failed turns, so an equal word
        // from both sources adds up. The table covers the whole window, not single weeks.
        std::uint64_t& count = anomalies[event.model_family][*event.error_class];
        count = saturating_add(count, 1);
      }
    }
  }

  ordered_json out;
  out["weeks"] = window;
  out["generatedAtMs"] = now_ms;
  out["families"] = weekly_families_json(points, anomalies);
  return out;
}

Result<ordered_json> upgrade_report(AppStore& store, const std::optional<std::string>& family,
                                    std::optional<std::uint32_t> limit, std::int64_t now_ms) {
  std::optional<std::string> filter;
  // A blank family means no filter, the same as an absent one. Otherwise the trimmed, lowercased
  // form is both searched for and sent back as modelFamily.
  if (family && !trimmed(*family).empty()) filter = ascii_lower(trimmed(*family));
  // 200 rows by default, at least 1 and at most 2000.
  const std::uint32_t rows = std::clamp<std::uint32_t>(limit.value_or(200), 1, 2000);
  auto events = list_upgrade_events(store, filter, rows);
  if (!events) return Err(AppError::internal(events.error().message()));
  ordered_json list = ordered_json::array();
  for (const UpgradeEventRecord& e : *events) {
    ordered_json event;
    event["upgradeId"] = e.upgrade_id;
    event["modelFamily"] = e.model_family;
    event["phase"] = e.phase;
    event["status"] = e.status;
    // Passed on as stored and not parsed here, so a malformed detail cannot break the report.
    event["detailJson"] = or_null(e.detail_json);
    event["createdAtMs"] = e.created_at_ms;
    list.push_back(std::move(event));
  }
  ordered_json out;
  out["generatedAtMs"] = now_ms;
  out["modelFamily"] = or_null(filter);
  out["events"] = std::move(list);
  return out;
}

namespace {

// The payload's members in their order, each read into the record.
struct PayloadMember {
  const char* name;
  // Answers nothing on success and the reason on failure. A plain function pointer is enough
  // because the lambdas in the table capture nothing, which also lets the table be constexpr.
  std::optional<std::string> (*read)(const json& value, UpgradeSafetyConfig& config);
};

// Names the JSON kind that was found, as in "invalid type: string, expected a boolean".
std::string expected(const json& value, std::string_view what) {
  return "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(what);
}

std::optional<std::string> read_seconds(const json& value, std::int64_t& out) {
  // The parser marks whole numbers without a sign as unsigned, so -5 and 5.0 are both refused.
  // Values above INT64_MAX are accepted but capped, as the field is signed.
  if (!value.is_number_unsigned()) return expected(value, "an unsigned 64-bit integer");
  out = static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT64_MAX));
  return std::nullopt;
}

// Whole numbers are accepted as well, so 1 is read as 1.0. The range is not checked here;
// set_upgrade_safety_config clamps it before saving.
std::optional<std::string> read_ratio(const json& value, double& out) {
  if (!value.is_number()) return expected(value, "a number");
  out = value.get<double>();
  return std::nullopt;
}

std::optional<std::string> read_streak(const json& value, std::int32_t& out) {
  // Two limits apply: above UINT32_MAX the value is refused, while one that fits there but not in
  // the signed field is capped, so 3,000,000,000 becomes 2,147,483,647.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX) {
    return expected(value, "an unsigned 32-bit integer");
  }
  out = static_cast<std::int32_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT32_MAX));
  return std::nullopt;
}

// The order is part of the format: a payload sent as an array is matched by position, so moving a
// row changes which member an element fills. It also decides which error is reported first.
constexpr PayloadMember kPayloadMembers[] = {
    {"enabled",
     [](const json& v, UpgradeSafetyConfig& c) -> std::optional<std::string> {
       if (!v.is_boolean()) return expected(v, "a boolean");
       c.enabled = v.get<bool>();
       return std::nullopt;
     }},
    {"checkIntervalSecs", [](const json& v, UpgradeSafetyConfig& c) { return read_seconds(v, c.check_interval_secs); }},
    {"rolloutWindowSecs", [](const json& v, UpgradeSafetyConfig& c) { return read_seconds(v, c.rollout_window_secs); }},
    {"p95RegressRatio", [](const json& v, UpgradeSafetyConfig& c) { return read_ratio(v, c.p95_regress_ratio); }},
    {"errorRateAbs", [](const json& v, UpgradeSafetyConfig& c) { return read_ratio(v, c.error_rate_abs); }},
    {"errorRateDelta", [](const json& v, UpgradeSafetyConfig& c) { return read_ratio(v, c.error_rate_delta); }},
    {"ttftRegressRatio", [](const json& v, UpgradeSafetyConfig& c) { return read_ratio(v, c.ttft_regress_ratio); }},
    {"oomStreak", [](const json& v, UpgradeSafetyConfig& c) { return read_streak(v, c.oom_streak); }},
    {"queueTimeoutStreak", [](const json& v, UpgradeSafetyConfig& c) { return read_streak(v, c.queue_timeout_streak); }},
    {"updatedAtMs",
     [](const json& v, UpgradeSafetyConfig& c) -> std::optional<std::string> {
       // The integer test is also true for unsigned numbers, so those too large for the signed
       // field need the second test.
       if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
         return expected(v, "a signed 64-bit integer");
       }
       c.updated_at_ms = v.get<std::int64_t>();
       return std::nullopt;
     }},
};

constexpr std::size_t kPayloadSize = std::size(kPayloadMembers);

}  // namespace

// Accepts an object or an array of exactly as many elements as the table has rows. Every member is
// required in both forms; object keys that are not in the table are not looked at and cause no
// error.
Result<UpgradeSafetyConfig, std::string> read_upgrade_safety_config_payload(std::string_view json_text) {
  auto parsed = parse_json_no_duplicate_keys(json_text);
  if (!parsed) return Err(std::move(parsed).error());
  const json& payload = *parsed;
  // Has to come before the loop: indexing a const array past its end is undefined, and this check
  // keeps payload[i] within bounds.
  if (payload.is_array() && payload.size() != kPayloadSize) {
    return Err("invalid length " + std::to_string(payload.size()) + ", expected " + std::to_string(kPayloadSize) +
               " elements");
  }
  if (!payload.is_array() && !payload.is_object()) return Err(expected(payload, "a map or a sequence"));
  UpgradeSafetyConfig config;
  for (std::size_t i = 0; i < kPayloadSize; ++i) {
    const PayloadMember& member = kPayloadMembers[i];
    const json* value = nullptr;
    if (payload.is_array()) {
      value = &payload[i];
    } else if (auto it = payload.find(member.name); it != payload.end()) {
      value = &*it;
    }
    if (value == nullptr) return Err("missing field `" + std::string(member.name) + "`");
    // The first bad member ends the reading, and the partly filled record is dropped with it.
    if (auto why = member.read(*value, config)) return Err("`" + std::string(member.name) + "`: " + *why);
  }
  return config;
}

// Pulls each value into its range instead of refusing it, so a p95 ratio of 0 is saved as 0.01 and
// a streak of 0 as 1. The two time spans have a lower bound of 60 and no upper one.
Status<> set_upgrade_safety_config(AppStore& store, UpgradeSafetyConfig config, std::int64_t now_ms) {
  config.check_interval_secs = std::max<std::int64_t>(config.check_interval_secs, 60);
  config.rollout_window_secs = std::max<std::int64_t>(config.rollout_window_secs, 60);
  config.p95_regress_ratio = std::clamp(config.p95_regress_ratio, 0.01, 1.0);
  config.error_rate_abs = std::clamp(config.error_rate_abs, 0.001, 1.0);
  config.error_rate_delta = std::clamp(config.error_rate_delta, 0.0, 1.0);
  config.ttft_regress_ratio = std::clamp(config.ttft_regress_ratio, 0.01, 1.0);
  config.oom_streak = std::max(config.oom_streak, 1);
  config.queue_timeout_streak = std::max(config.queue_timeout_streak, 1);
  // Replaces the time that came with the payload, which the reader nevertheless requires.
  config.updated_at_ms = now_ms;
  if (auto saved = save_upgrade_safety_config(store, config); !saved) {
    return Err(AppError::internal(saved.error().message()));
  }
  return {};
}

// Eight or more degrades in the past seven days lengthen the rollout window and lower the p95
// ratio, and fewer than two do the reverse. From two to seven both stay as they are, but the
// record is still saved with a new time.
Result<UpgradeSafetyConfig> run_weekly_ops_loop(AppStore& store, std::int64_t now_ms) {
  auto config = load_upgrade_safety_config(store);
  if (!config) return Err(AppError::internal(config.error().message()));
  auto events = list_autonomy_events_since(store, since_ms(now_ms, kWeekMs));
  if (!events) return Err(AppError::internal(events.error().message()));
  const auto degrades = std::count_if(events->begin(), events->end(),
                                      [](const AutonomyEventRecord& e) { return e.event_type == "degrade_applied"; });
  UpgradeSafetyConfig& c = *config;
  if (degrades >= 8) {
    // Limiting before adding caps the result at 3600 and cannot overflow: 3550 is cut to 3480 and
    // gives 3600. A stored window above 3600 comes down to 3600 too.
    c.rollout_window_secs = std::min<std::int64_t>(c.rollout_window_secs, 3600 - 120) + 120;
    // Stops at 0.05: from 0.06 the step would reach 0.04 and is raised.
    c.p95_regress_ratio = std::max(c.p95_regress_ratio - 0.02, 0.05);
  } else if (degrades < 2) {
    // Steps down by 30 to no less than 120, so 130 gives 120, and a stored 60 goes up to 120.
    c.rollout_window_secs = std::max<std::int64_t>(std::max<std::int64_t>(c.rollout_window_secs - 30, 0), 120);
    // Capped at 0.30, which also brings a higher stored ratio down, 0.5 for example.
    c.p95_regress_ratio = std::min(c.p95_regress_ratio + 0.01, 0.30);
  }
  c.updated_at_ms = now_ms;
  if (auto saved = save_upgrade_safety_config(store, c); !saved) return Err(AppError::internal(saved.error().message()));
  return config;
}

namespace {

// The first rule whose words the notes mention decides; the last always does.
struct ImpactRule {
  std::array<std::string_view, 3> words;
  std::string_view guardrail;  // empty: none added
  std::string_view impact;
  std::string_view risk;
  std::string_view test_level;
  std::uint64_t rollout_window_secs;
};

// Rows run from the gravest to the mildest, and the first match decides, so notes that mention
// both "cache" and "memory" are rated major. Keep the row without words last.
constexpr ImpactRule kImpactRules[] = {
    {{"kernel", "memory", "scheduler"}, "tighten_memory_and_queue_threshold", "major", "high", "full", 900},
    {{"inference", "tokenizer", "cache"}, "enable_extended_canary_window", "moderate", "medium", "canary", 600},
    {{}, "", "minor", "low", "smoke", 300},
};

}  // namespace

ordered_json analyze_upgrade_impact(std::string_view release_notes, std::string_view hardware_profile,
                                    std::string_view weekly_summary) {
  // The line breaks keep a word from forming across the end of one text and the start of the next.
  // The search is for substrings, so "caches" also counts as "cache".
  const std::string text =
      ascii_lower(release_notes) + "\n" + ascii_lower(hardware_profile) + "\n" + ascii_lower(weekly_summary);
  // The search ends one row early, and find_if returns its end when nothing matches. That end is
  // the last row, so the pointer refers to a rule in every case and can be used unchecked.
  const ImpactRule* rule = std::find_if(std::begin(kImpactRules), std::end(kImpactRules) - 1, [&](const ImpactRule& r) {
    return std::any_of(r.words.begin(), r.words.end(), [&](std::string_view w) { return contains(text, w); });
  });
  std::vector<std::string> guardrails = {"keep_auto_rollback_on"};
  if (!rule->guardrail.empty()) guardrails.emplace_back(rule->guardrail);
  // A copy, because the health gate belongs to the strategy's list and must not appear among the
  // suggestions of the analysis.
  std::vector<std::string> strategy_guardrails = guardrails;
  strategy_guardrails.emplace_back("require_health_gate");
  return ordered_json{
      {"analysis",
       {{"impact", rule->impact},
        {"riskLevel", rule->risk},
        {"recommendedTestLevel", rule->test_level},
        {"suggestedGuardrail", guardrails}}},
      {"strategy",
       {{"allowAutoRun", true},
        {"testLevel", rule->test_level},
        {"rolloutWindowSecs", rule->rollout_window_secs},
        {"guardrails", strategy_guardrails}}},
  };
}

namespace {

AppStore& store_of(const CommandContext& ctx) { return registered(ctx.states.store, ctx.spec, "store"); }

Reply get_model_autonomy_status_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, model_autonomy_status(store_of(ctx), ctx.args.text("modelId")));
}

Reply get_autonomy_weekly_report_command(const CommandContext& ctx) {
  // The clock is read once per call, so the start of the span and generatedAtMs agree.
  return reply_with(ctx.spec, autonomy_weekly_report(store_of(ctx), ctx.args.opt_u32("weeks"), now_ms()));
}

Reply get_upgrade_report_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, upgrade_report(store_of(ctx), ctx.args.opt_text("modelFamily"),
                                             ctx.args.opt_u32("limit"), now_ms()));
}

Reply get_upgrade_safety_config_command(const CommandContext& ctx) {
  // Reading the settings and running the weekly loop share this conversion, so both answer in the
  // same form.
  return reply_with(ctx.spec, respond_upgrade_safety_config(load_upgrade_safety_config(store_of(ctx))));
}

Reply set_upgrade_safety_config_command(const CommandContext& ctx) {
  // The record goes back to text because the reader takes text.
  auto config = read_upgrade_safety_config_payload(ctx.args.record("payload").dump());
  // A bad payload is reported as an invalid argument of the command, not as an AppError, and
  // nothing is saved.
  if (!config) return {false, invalid_args_text(ctx.spec.name, "payload", config.error())};
  return reply_with(ctx.spec, set_upgrade_safety_config(store_of(ctx), *config, now_ms()));
}

Reply analyze_upgrade_impact_command(const CommandContext& ctx) {
  return succeed(analyze_upgrade_impact(ctx.args.text("releaseNotes"), ctx.args.text("hardwareProfile"),
                                        ctx.args.text("weeklySummary")));
}

Reply run_weekly_ops_loop_command(const CommandContext& ctx) {
  return reply_with(ctx.spec, respond_upgrade_safety_config(run_weekly_ops_loop(store_of(ctx), now_ms())));
}

constexpr CommandBinding kBindings[] = {
    {"get_model_autonomy_status", &get_model_autonomy_status_command},
    {"get_autonomy_weekly_report", &get_autonomy_weekly_report_command},
    {"get_upgrade_report", &get_upgrade_report_command},
    {"get_upgrade_safety_config", &get_upgrade_safety_config_command},
    {"set_upgrade_safety_config", &set_upgrade_safety_config_command},
    {"analyze_upgrade_impact", &analyze_upgrade_impact_command},
    {"run_weekly_ops_loop", &run_weekly_ops_loop_command},
};

}  // namespace

// Refers to a static table, so the span may be kept after the call.
std::span<const CommandBinding> report_commands() { return kBindings; }

}  // namespace norvix::commands
