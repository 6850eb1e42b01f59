// What the official backend sends to the OpenAI-compatible model servers and
// how it reads their answers: the chat and completions bodies, the usage
// counts, the reply text, and the decoder of a streamed answer. Pure
// functions; a decoder belongs to one stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/inference_backend.h"

namespace norvix {

// The upstream chat body (keys sorted) for the text or the vision server.
// Pictures go out as data URLs of the bytes the core read and checked (a
// local file included), never as a path or URL the caller named.
nlohmann::json official_chat_body(const BackendChatRequest& request, bool vision, bool stream);

// The refusal of the first picture of the messages that the workers would
// refuse too, nothing when all pass; the texts are the workers' (N counts the
// pictures from 1):
// - "image N cannot be decoded: ...": its bytes are not PNG, JPEG, GIF, WebP
//   or BMP with a readable size. The vision server's loader tries every
//   format it knows, some through outside programs (EPS through
//   Ghostscript), so it is sent no other bytes.
// - "image N (WxH) exceeds the decoded image limit of ... bytes": the
//   decoded pixels of the pictures so far, three bytes each at the size the
//   decoder allocates (picture_size: every frame header, not the first),
//   pass the attachment limit.
std::optional<std::string> refused_picture(const std::vector<IpcChatMessage>& messages);

// `text` (an upstream error) with every data URL, and every base64 run that
// begins like one of the messages' pictures, replaced by "<image N>" (N
// counts the pictures from 1), or "<data URL>" when it is none of them.
std::string without_picture_data(std::string_view text, const std::vector<IpcChatMessage>& messages);

// The upstream completions body: the chat body's settings with "prompt"
// instead of "messages".
nlohmann::json official_completion_body(const BackendChatRequest& request, const std::string& prompt);

// "usage"."prompt_tokens" when a non-negative integer (low 32 bits), else 0.
std::uint32_t usage_prompt_tokens(const nlohmann::json& reply);
// "usage"."completion_tokens" likewise, else the token estimate of `text`.
std::uint32_t usage_completion_tokens(const nlohmann::json& reply, std::string_view text);
// "choices"[0]."message"."content": a text, or the "text" parts of an array joined.
std::string official_reply_text(const nlohmann::json& reply);

// Splits an upstream event stream into deltas. Lines end at a line feed; a
// "data:" payload of "[DONE]" ends the stream; usage objects go to the cell.
class OfficialStreamDecoder {
 public:
  OfficialStreamDecoder(bool vision, std::shared_ptr<StreamUsageCell> usage);
  // The deltas of the complete lines in `bytes` (with what came before).
  std::vector<std::string> feed(std::string_view bytes);
  bool done() const { return done_; }

 private:
  void line(std::string_view text, std::vector<std::string>& out);
  bool vision_;
  std::shared_ptr<StreamUsageCell> usage_;
  std::string buffer_;
  bool done_ = false;
};

// "choices"[0]."finish_reason" when it is "stop" or "length".
std::optional<std::string> finish_reason_of(const nlohmann::json& value);

}  // namespace norvix
