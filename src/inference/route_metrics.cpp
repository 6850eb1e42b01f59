/*
 * Keeps the process-wide record of chat routing: how many requests carried images, which vision
 * errors came back and what the last quantized-KV decision was. Numbers sit in the atomics of a
 * single MlxRouteMetrics, while the two text labels sit in RouteLabels behind a mutex. The request
 * paths write through the count and record functions, and route_metrics_json reads it all back. It
 * loads each value on its own, so a report taken during traffic can mix values of two requests.
 */
#include "inference/route_metrics.h"

#include <array>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "inference/ipc_errors.h"
#include "inference/mlx_profile.h"

namespace norvix {
namespace {

// Strings cannot be lock-free atomics, so both labels share this mutex: writers take it
// exclusively, readers take it shared and return a copy, so no reference outlives the lock.
struct RouteLabels {
  std::shared_mutex mutex;
  std::string last_mode = "unknown";
  std::string speed_mode_reason;
};

RouteLabels& labels() {
  static RouteLabels l;
  return l;
}

// Pairs an error code with a member pointer instead of a counter's address, which lets the table
// be constexpr and name no instance.
struct VlmCounterRow {
  std::string_view code;
  std::atomic<std::uint64_t> MlxRouteMetrics::*counter;
};

// Two codes feed one counter: kResidentNoImages and kResidentNoMultimodal both raise
// resident_no_images_errors. A code without a row here is not counted at all.
constexpr std::array<VlmCounterRow, 5> kVlmCounters = {{
    {mlx_error_code::kWorkerNoVlm, &MlxRouteMetrics::worker_no_vlm_errors},
    {mlx_error_code::kResidentNoImages, &MlxRouteMetrics::resident_no_images_errors},
    {mlx_error_code::kResidentNoMultimodal, &MlxRouteMetrics::resident_no_images_errors},
    {mlx_error_code::kMissingMlxVlm, &MlxRouteMetrics::missing_mlx_vlm_errors},
    {mlx_error_code::kMlxVlmRuntime, &MlxRouteMetrics::mlx_vlm_runtime_errors},
}};

}  // namespace

MlxRouteMetrics& mlx_route_metrics() {
  static MlxRouteMetrics m;
  return m;
}

bool count_image_attachments(const std::vector<IpcChatMessage>& messages) {
  std::uint64_t images = 0;
  for (const auto& m : messages) {
    if (!m.files) continue;
    for (const auto& f : *m.files)
      if (is_image_part(f)) ++images;
  }
  // The request counters grow by one per request, whatever the number of images. A request with
  // two images in one message and one in another adds 1 to requests_with_images and stores 3 as
  // last_image_count.
  auto& metrics = mlx_route_metrics();
  (images > 0 ? metrics.requests_with_images : metrics.requests_without_images).fetch_add(1);
  metrics.last_image_count.store(images);
  std::unique_lock lock(labels().mutex);
  labels().last_mode = images > 0 ? "vision_chat" : "text_only";
  return images > 0;
}

void record_quantized_kv_state(bool active, std::string_view label, bool cap_present, std::uint32_t cap) {
  auto& metrics = mlx_route_metrics();
  metrics.speed_mode_active.store(active);
  // Zero stands for "no cap", and the report then leaves the key out.
  metrics.effective_max_kv.store(cap_present ? cap : 0);
  std::unique_lock lock(labels().mutex);
  labels().speed_mode_reason = std::string(label);
}

bool record_quantized_kv_for_request(const std::optional<std::string>& model_id,
                                     const std::optional<std::string>& model_path) {
  const auto policy = resolve_quantized_kv_mode(model_id, model_path);
  const bool active = policy.mode == "auto_target_q4" || policy.mode == "manual_on";
  // The cap is recorded only when the policy both applies it and has a value. It does not depend
  // on `active`, so an inactive mode can still record one.
  record_quantized_kv_state(active, policy.mode, policy.apply_cap && policy.kv_cap, policy.kv_cap.value_or(0));
  return active;
}

void count_vlm_error_code(std::string_view code) {
  for (const auto& row : kVlmCounters) {
    if (row.code == code) {
      (mlx_route_metrics().*row.counter).fetch_add(1);
      return;
    }
  }
}

void count_ipc_error_code(std::string_view error_text) {
  // A text without a bar carries no code, so plain messages are skipped before the table is
  // searched.
  if (error_text.find('|') != std::string_view::npos) count_vlm_error_code(error_code_of(error_text));
}

std::string last_route_mode() {
  std::shared_lock lock(labels().mutex);
  return labels().last_mode;
}

std::string speed_mode_reason() {
  std::shared_lock lock(labels().mutex);
  return labels().speed_mode_reason;
}

nlohmann::ordered_json route_metrics_json() {
  const auto& m = mlx_route_metrics();
  nlohmann::ordered_json o;
  o["residentBlockingOk"] = m.resident_blocking_ok.load();
  o["residentStreamOk"] = m.resident_stream_ok.load();
  o["subprocessBlockingCalls"] = m.subprocess_blocking_calls.load();
  o["subprocessStreamCalls"] = m.subprocess_stream_calls.load();
  o["residentToSubprocessFallbacks"] = m.resident_to_subprocess_fallbacks.load();
  o["requestsWithImages"] = m.requests_with_images.load();
  o["requestsWithoutImages"] = m.requests_without_images.load();
  o["workerNoVlmErrors"] = m.worker_no_vlm_errors.load();
  o["residentNoImagesErrors"] = m.resident_no_images_errors.load();
  o["missingMlxVlmErrors"] = m.missing_mlx_vlm_errors.load();
  o["mlxVlmRuntimeErrors"] = m.mlx_vlm_runtime_errors.load();
  o["lastMode"] = last_route_mode();
  o["lastImageCount"] = m.last_image_count.load();
  // Zero means no first token time was stored, so the key is omitted instead of reporting 0 ms.
  if (const auto ms = m.last_first_token_ms.load(); ms != 0) o["lastFirstTokenMs"] = ms;
  o["speedModeActive"] = m.speed_mode_active.load();
  if (const auto cap = m.effective_max_kv.load(); cap != 0) o["effectiveMaxKv"] = cap;
  o["speedModeReason"] = speed_mode_reason();
  return o;
}

}  // namespace norvix
