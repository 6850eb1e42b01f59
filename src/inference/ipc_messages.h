// The messages exchanged with the Python MLX workers: sampling options, chat
// messages with attachments, the per-request request objects, the two answer
// shapes (one reply object, or NDJSON stream lines), what a worker reports
// about a generation, and the per-request MLX settings that go with a request.
//
// Plain values and pure functions, safe from any thread; an IpcReportCell
// locks itself and may be shared between the worker thread and its caller.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "base/tokens.h"
#include "inference/mlx_profile.h"
#include "inference/worker_exchanges.h"

namespace norvix {

// Sampling options handed from the chat commands and HTTP handlers.
struct IpcGenerationOptions {
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::vector<std::string>> stop;
  std::optional<std::map<std::string, double>> logit_bias;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
};

// Reads options from a camelCase object, or an array of the six values in
// order. Absent and null members are unset; unknown members are ignored.
Result<IpcGenerationOptions, std::string> parse_generation_options(const nlohmann::json& value);

struct IpcFilePart {
  std::string kind;  // "image", "video", "audio", ...
  std::string mime;
  std::string data;  // standard base64
  std::optional<std::string> name;
};

struct IpcChatMessage {
  std::string role;
  std::string content;
  std::optional<std::vector<IpcFilePart>> files;
};

// What a worker reports about one generation besides its text: optional
// members of its reply, done line or batch row, unset when it leaves them out.
struct IpcGenerationReport {
  std::optional<std::string> finish_reason;  // "stop" or "length"
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
};

// The report of a finished exchange, written by the worker layer's thread and
// read by the caller once the exchange has returned.
class IpcReportCell {
 public:
  void set(IpcGenerationReport report);
  IpcGenerationReport get() const;

 private:
  mutable std::mutex mu_;
  IpcGenerationReport report_;
};

// The report members of a reply object, done line or batch row; members of
// the wrong type or out of range are left unset.
IpcGenerationReport generation_report_of(const nlohmann::json& line);

// Everything one chat request carries to a worker.
struct IpcChatInput {
  std::vector<IpcChatMessage> messages;
  std::optional<std::string> model_path;
  std::optional<std::string> model_id;  // key of the model's stored profile
  std::uint32_t max_tokens = 256;
  std::optional<std::string> ui_lang;
  IpcGenerationOptions options;
  // The caller's overall time-out: when set, the call ends by this instant
  // whatever its own time-outs allow, and its worker is stopped.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Set once the consumer of a streamed answer has gone away (an HTTP client
  // that disconnected): the exchange ends at its next check, within a fraction
  // of a second, and its worker is stopped, even while the worker is silent.
  std::shared_ptr<std::atomic<bool>> cancelled;
  // A desktop action's own bound on its waits for the resident worker's slot
  // (a worker busy with other requests); unlike `deadline` it never cuts the
  // answer. The time spent in those waits is added to `slot_waited_ms` when
  // that is set, so the action can tell its own time from the wait, and each
  // wait gets only what the waits counted there before it left of the bound
  // (the whole bound each time when it is not set). Honoured by the blocking
  // road (generate_chat, resident_generate).
  std::optional<std::chrono::milliseconds> slot_wait_bound;
  std::shared_ptr<std::atomic<std::int64_t>> slot_waited_ms;
  // The load profile of the worker that serves the request, when its caller
  // started that worker with one of its own (a preheat's warm-up); else the
  // model's (resident_load_profile). Honoured by the blocking road.
  std::optional<std::string> load_profile;
  // When set, receives what the worker reported about a successful answer.
  std::shared_ptr<IpcReportCell> report;
  // Settings resolved by the caller (a benchmark candidate): the per-request
  // worker runs with these instead of the model's own.
  std::optional<EffectiveMlxProfile> profile;
  // The ticket of the work this request belongs to: its exchange is entered
  // with it, and refused without it.
  WorkTicket work;
};

// Compact JSON of the per-request objects, keys in protocol order, optional
// members left out. The error is the JSON writer's message.
Result<std::string, std::string> build_ipc_request(const IpcChatInput& input, const EffectiveMlxProfile& profile);
Result<std::string, std::string> build_ipc_stream_request(const IpcChatInput& input,
                                                          const EffectiveMlxProfile& profile);

// Message objects as JSON maps (alphabetical keys), for the resident worker.
nlohmann::json messages_as_map_json(const std::vector<IpcChatMessage>& messages);

// The non-empty stop texts in order; nullopt when none is left.
std::optional<std::vector<std::string>> filtered_stop(const IpcGenerationOptions& options);

std::vector<RoleContent> clone_role_content_pairs(const std::vector<IpcChatMessage>& messages);

// One reply object: ok with text, or the error text "code|message".
// `missing_text_error` is the text when ok is true but `text` is not a string.
struct IpcReplyOutcome {
  bool ok = false;
  std::string text;   // the answer when ok
  std::string error;  // "code|message" or a plain message
  std::string code;   // the code of an ok:false reply (empty otherwise)
};
// An ok reply's report goes into `report` when one is given.
IpcReplyOutcome interpret_ipc_reply(const nlohmann::json& reply, IpcReportCell* report = nullptr);

// A line a generating worker writes while it has nothing else to say:
// {"progress": n}, with neither "ok" nor "done". Readers take it as a sign of
// life and skip it; it never ends an answer.
bool is_progress_line(const nlohmann::json& line);

// What a line read after the cancel of the exchange `rid` says (no rid: a
// batch, whose one answer line carries none). A worker honours a cancel with
// the exchange's terminal line: its cancelled answer ("cancelled": true), or
// its success, which may already have been on its way (a batch answers with
// its cancelled rows empty), or an error the exchange met before the worker
// read the cancel, which the worker marks "before_cancel": true. Any other error
// in its place, or another exchange's terminal line, shows a worker that did
// not honour the cancel. Lines that do not end the exchange (progress, text)
// are Pending.
enum class CancelAnswer { Pending, Answered, NotCancelled, OtherExchange };
CancelAnswer cancel_answer_of(const nlohmann::json& line, std::optional<std::string_view> rid);

// A whole non-streamed reply as the per-request child wrote it, with the
// progress lines before the reply left out.
std::string_view without_progress_lines(std::string_view out);

// What one NDJSON stream line means, by precedence ok:false > done > delta.
struct IpcStreamLine {
  enum class Kind { Error, Done, Delta, Ignored } kind = Kind::Ignored;
  std::string delta;
  std::string code;     // Error
  std::string message;  // Error
  std::optional<std::string> finish_reason;
  std::optional<double> generation_tps;
};
// A done line's report goes into `report` when one is given.
IpcStreamLine interpret_stream_line(const nlohmann::json& line, IpcReportCell* report = nullptr);

// A batched stream's delta line as the worker writes it, compact with its
// members in this order: {"rid":"<id>","delta":"<text>"}. Read without
// building a JSON tree; any other line (other members or order, escapes
// beyond the short ones and ASCII \u00XX, bytes that are not UTF-8) gives
// nullopt and takes the full parse, so both roads agree on every line.
struct TaggedDelta {
  std::string_view rid;
  std::string delta;
};
std::optional<TaggedDelta> quick_tagged_delta(std::string_view line);

}  // namespace norvix
