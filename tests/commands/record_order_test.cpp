// Records answered through the dispatcher keep their declared member order all
// the way to the caller; objects built as maps keep their keys sorted.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_states.h"
#include "commands/dispatch_harness.h"
#include "downloads/manager_state.h"
#include "support/member_names.h"

namespace norvix::commands {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

// Each expected list is compared element by element with the names found in the answer, so
// position counts: two swapped entries fail the test just as a missing member does.
const Names kCacheStats = {"level", "layer_id", "path", "hits", "misses", "hit_rate", "total_bytes", "truncated"};
const Names kDownloadTask = {"id",           "model_id",     "model_name", "status",       "url",
                             "local_path",   "total_bytes",  "downloaded_bytes", "speed_bytes_per_sec",
                             "eta_seconds",  "error_message", "created_at", "started_at", "completed_at"};

TEST(RecordOrderTest, RecordsArriveInDeclaredOrderAndMapsSorted) {
  test::CommandStates fixture;
  // The task has to be in the shared download state before any command runs. The "/0" case of
  // get_download_tasks and both cases that pass taskId "dl-order" find their record only because
  // of it.
  fixture.states->downloads->with_tasks_write([](DownloadTaskMap& tasks) {
    DownloadTask task;
    task.id = "dl-order";
    task.model_id = "org/model";
    task.model_name = "model";
    task.created_at = 1;
    tasks.emplace(task.id, task);
    return 0;
  });
  test::DispatchHarness harness(fixture.states);

  // An empty record points at the whole answer, while "/0" or "/stats" steps into an array element
  // or a member.
  struct Case {
    std::string command;
    json args;
    std::string record;  // JSON pointer to the object within the answer
    Names names;
  };
  // The third cache entry is expected to carry the eight common names first and these five after
  // them, 13 in all, while the first entry must stop at eight.
  Names cache_l3 = kCacheStats;
  cache_l3.insert(cache_l3.end(), {"business_cache_hits", "business_cache_misses", "business_disk_entries",
                                   "business_disk_bytes", "business_disk_path"});
  // get_batch_stats and the stats of batch_completions hold the same six names. The first must
  // begin with total_requests, as declared, and the second with avg_latency_ms, as sorted, so the
  // pair shows both behaviours side by side.
  const Case cases[] = {
      {"get_system_status", json::object(), "",
       {"cpu_usage_percent", "memory_usage_mb", "memory_available_mb", "memory_total_mb", "swap_used_mb",
        "swap_total_mb", "disk_mount_label", "disk_total_mb", "disk_used_mb", "network_rx_bytes_per_sec",
        "network_tx_bytes_per_sec", "hostname", "os_long_version", "kernel_version", "uptime_seconds", "cpu_brand",
        "cpu_logical_cores", "cpu_physical_cores", "load_avg_one", "load_avg_five", "load_avg_fifteen", "app_version",
        "gpu_usage_percent", "gpu_memory_mb", "gpu_memory_available_mb"}},
      {"get_batch_stats", json::object(), "",
       {"total_requests", "successful_requests", "failed_requests", "total_duration_ms", "avg_latency_ms",
        "throughput_tokens_per_sec"}},
      {"get_cache_stats", json::object(), "/0", kCacheStats},
      {"get_cache_stats", json::object(), "/2", cache_l3},
      {"get_mirrors", json::object(), "/1", {"name", "base_url", "priority", "enabled", "location", "location_code"}},
      {"get_download_tasks", json::object(), "/0", kDownloadTask},
      {"get_download_task", {{"taskId", "dl-order"}}, "", kDownloadTask},
      {"get_download_progress", {{"taskId", "dl-order"}}, "",
       {"task_id", "downloaded_bytes", "total_bytes", "progress", "speed_bps", "status"}},
      {"import_local_model", {{"path", (fixture.home.home() / "none.gguf").string()}}, "",
       {"id", "name", "description", "author", "architecture", "parameters", "size_bytes", "max_context_length",
        "quantization_formats", "tags", "download_url", "local_path", "hf_repo", "file_valid",
        "file_validation_error", "file_validation_code", "capability"}},
      {"analyze_upgrade_impact", {{"releaseNotes", "x"}, {"hardwareProfile", "y"}, {"weeklySummary", "z"}},
       "/analysis", {"impact", "riskLevel", "recommendedTestLevel", "suggestedGuardrail"}},
      {"analyze_upgrade_impact", {{"releaseNotes", "x"}, {"hardwareProfile", "y"}, {"weeklySummary", "z"}},
       "/strategy", {"allowAutoRun", "testLevel", "rolloutWindowSecs", "guardrails"}},
      // Built as maps: the keys stay sorted.
      {"unload_model", json::object(), "", {"message", "model_id", "status", "success"}},
      {"batch_completions", {{"requests", json::array()}}, "/stats",
       {"avg_latency_ms", "failed_requests", "successful_requests", "throughput_tokens_per_sec", "total_duration_ms",
        "total_requests"}},
  };
  for (const Case& c : cases) {
    // Some commands appear twice with different pointers, so the trace needs both parts to tell a
    // failing case apart.
    SCOPED_TRACE(c.command + " " + c.record);
    const test::Answer answer = harness.call(c.command, c.args);
    // A failed ASSERT ends the whole test, leaving later cases unrun, whereas a wrong name list
    // below is recorded and the loop goes on.
    ASSERT_TRUE(answer.ok) << answer.value;
    // Order can only be checked on the ordered form, because plain nlohmann::json sorts object
    // keys by itself.
    const nlohmann::ordered_json::json_pointer at(c.record);
    // Looking up a missing path with at() would throw, so this check turns it into a failure that
    // prints the answer.
    ASSERT_TRUE(answer.as_sent.contains(at)) << answer.as_sent.dump();
    EXPECT_EQ(test::member_names(answer.as_sent.at(at)), c.names);
  }
}

}  // namespace
}  // namespace norvix::commands
