// `vesm perf-chat-load`: a real chat load test through the chat routers from
// a terminal, printed as text or JSON; failed requests fail the command after
// the full report. Runs on the command-line thread (the requests on their own).
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/command.h"
#include "performance/chat_load.h"

namespace norvix::cli {

// The configuration the command line builds from its options (the model path
// rule and the bounds are checked by the handler).
ChatLoadConfig perf_chat_load_config(const PerfChatLoad& command);

// The first `max_bytes` bytes of a UTF-8 text, cut back to a character boundary.
std::string_view utf8_cut_bytes(std::string_view text, std::size_t max_bytes);

Status<std::string> run_perf_chat_load_command(const PerfChatLoad& command, bool verbose, std::ostream& out,
                                               const ChatRequestRunner& runner = run_chat_request_through_routers);

}  // namespace norvix::cli
