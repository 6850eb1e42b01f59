// Inference error texts ("code|message", or a plain message) and the
// classifiers that read them, plus the attachment summary written to the log.
//
// Pure functions (log_attachment_summary also logs); safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "inference/ipc_messages.h"

namespace norvix {

// The code set of inference error texts, in one table.
namespace mlx_error_code {
inline constexpr std::string_view kIpcConnectTimeout = "ipc_connect_timeout";
inline constexpr std::string_view kIpcReadTimeout = "ipc_read_timeout";
inline constexpr std::string_view kWorkerDesync = "worker_desync";
inline constexpr std::string_view kNoVisibleContent = "no_visible_content";
inline constexpr std::string_view kStreamTimeout = "stream_timeout";
inline constexpr std::string_view kMlxScriptMissing = "mlx_script_missing";
inline constexpr std::string_view kPythonExit = "python_exit";
inline constexpr std::string_view kIpcError = "ipc_error";
inline constexpr std::string_view kWorkerLoad = "worker_load";
inline constexpr std::string_view kWorkerBatch = "worker_batch";
inline constexpr std::string_view kWorkerNoVlm = "worker_no_vlm";
inline constexpr std::string_view kResidentNoImages = "resident_no_images";
inline constexpr std::string_view kResidentNoMultimodal = "resident_no_multimodal";
inline constexpr std::string_view kMissingMlxVlm = "missing_mlx_vlm";
inline constexpr std::string_view kMlxVlmRuntime = "mlx_vlm_runtime";
inline constexpr std::string_view kMissingMlxLm = "missing_mlx_lm";
inline constexpr std::string_view kGgufFileMlxLm = "gguf_file_mlx_lm";
}  // namespace mlx_error_code

// "code|message".
std::string coded_error(std::string_view code, std::string_view message);
// The code before the first vertical bar; empty for a plain message.
std::string_view error_code_of(std::string_view error_text);

// Whether the error refuses the request's own input (its pictures, its
// logit_bias): the same request fails the same way on any worker, so it gets
// no second road, and it says nothing about the worker's health.
bool is_request_refusal(std::string_view error_text);

// Whether a failed resident call is an application error (the worker may be
// kept) rather than a protocol failure. Used for reporting and the streak.
bool is_worker_application_error(std::string_view error_text);

// One attachment as summarised in the log (never its body).
struct ChatAttachmentPartLog {
  std::uint64_t index = 0;
  std::string kind;
  std::string mime;
  std::optional<std::string> name;  // first 200 characters
  std::uint64_t b64_chars = 0;
  std::uint64_t decoded_est_bytes = 0;
};

std::vector<ChatAttachmentPartLog> last_user_attachment_logs(const std::vector<IpcChatMessage>& messages);
bool attachments_have_media(const std::vector<ChatAttachmentPartLog>& parts);
bool is_image_part(const IpcFilePart& part);

struct AttachmentLogSummary {
  std::uint64_t count = 0;
  std::uint64_t b64_chars = 0;
  std::uint64_t decoded_est_bytes = 0;
  std::string json;  // compact array, "[]" when empty
};
AttachmentLogSummary serialize_attachment_part_logs(const std::vector<ChatAttachmentPartLog>& parts);

// Writes the attachment summary event (target "session_chat").
void log_attachment_summary(std::string_view message, std::string_view phase,
                            const std::optional<std::string>& trace_id,
                            const std::vector<IpcChatMessage>& messages);

// Trimmed; past 120 characters "…" and the last 120.
std::string output_tail_preview(std::string_view text);

}  // namespace norvix
