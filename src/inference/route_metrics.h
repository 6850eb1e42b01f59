// Process-wide, in-memory counters of the chat routes (which route each
// request took, images, vision failures) and the quantized-KV decision of the
// last routed request.
//
// Every counter is a lock-free atomic; any thread may count or read. The mode
// labels sit behind a shared mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "inference/ipc_messages.h"

namespace norvix {

struct MlxRouteMetrics {
  std::atomic<std::uint64_t> resident_blocking_ok{0};
  std::atomic<std::uint64_t> resident_stream_ok{0};
  std::atomic<std::uint64_t> subprocess_blocking_calls{0};
  std::atomic<std::uint64_t> subprocess_stream_calls{0};
  std::atomic<std::uint64_t> resident_to_subprocess_fallbacks{0};
  std::atomic<std::uint64_t> requests_with_images{0};
  std::atomic<std::uint64_t> requests_without_images{0};
  std::atomic<std::uint64_t> worker_no_vlm_errors{0};
  std::atomic<std::uint64_t> resident_no_images_errors{0};
  std::atomic<std::uint64_t> missing_mlx_vlm_errors{0};
  std::atomic<std::uint64_t> mlx_vlm_runtime_errors{0};
  std::atomic<std::uint64_t> last_image_count{0};
  std::atomic<std::uint64_t> last_first_token_ms{0};
  std::atomic<bool> speed_mode_active{false};
  std::atomic<std::uint32_t> effective_max_kv{0};
};

MlxRouteMetrics& mlx_route_metrics();

// Counts the request's image attachments; true when it carries any.
bool count_image_attachments(const std::vector<IpcChatMessage>& messages);
void record_quantized_kv_state(bool active, std::string_view label, bool cap_present, std::uint32_t cap);
// Resolves the quantized-KV policy for the request's model, records it, and
// returns whether quantized KV applies (modes "auto_target_q4", "manual_on").
bool record_quantized_kv_for_request(const std::optional<std::string>& model_id,
                                     const std::optional<std::string>& model_path);
// Exact, byte-for-byte code match.
void count_vlm_error_code(std::string_view code);
// The code before the first vertical bar of an error text, if any.
void count_ipc_error_code(std::string_view error_text);

std::string last_route_mode();        // "unknown", "vision_chat" or "text_only"
std::string speed_mode_reason();      // the last quantized-KV mode label

// The counters as the runtime report shows them, in report order.
nlohmann::ordered_json route_metrics_json();

}  // namespace norvix
