// The desktop chat: one conversation in, the whole reply out
// (chat_completion) or the reply piece by piece on the call's channel
// (chat_completion_stream). Both check the request, open a usage turn, run
// the chat router, close the turn and report to the tuner.
//
// Blocking functions, run on a pool job; calls share nothing but the usage
// state, the engine table and the routers' own locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "commands/bridge.h"
#include "inference/ipc_messages.h"

namespace norvix {
class UsageAnalyticsState;
struct ModelCommandContext;
}  // namespace norvix

namespace norvix::commands {

struct ChatRequest {
  std::vector<IpcChatMessage> messages;
  std::optional<std::string> model_id;  // absent: the model "default"
  std::optional<std::string> thinking_mode;
  std::optional<std::uint32_t> max_tokens_override;
  std::optional<std::string> ui_lang;   // streamed calls only
  std::optional<std::string> trace_id;  // streamed calls only; blank gets a fresh one
  IpcGenerationOptions options;         // batch items set the temperature
  WorkTicket work;                      // the command's ticket: its exchange is entered with it
};

// The reply text; InvalidArgument for a request over the limits or media for
// a text-only model (no turn opened), Inference with the router's
// "code|message" text.
Result<std::string> chat_completion(UsageAnalyticsState& analytics, const ModelCommandContext& models,
                                    ChatRequest request);

// Every stream event goes on `channel` in the router's order, all of them
// before this returns; a failed send is ignored. A rejected request sends nothing.
Status<AppError> chat_completion_stream(UsageAnalyticsState& analytics, const ModelCommandContext& models,
                                        ChatRequest request, const ChannelSender& channel);

}  // namespace norvix::commands
