// POST /v1/completions: the OpenAI text-completion call, one choice, never
// streamed. The prompt runs as one user message on the current backend.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "server/chat_request.h"
#include "server/http/http_message.h"
#include "server/server_state.h"

namespace norvix {

struct CompletionRequest : SamplingFields {
  std::string model;
  std::string prompt;  // the one text, or the list joined with " "
  bool echo = false;
};

// Fits a parsed JSON body to the record; the error is the reader's message.
Result<CompletionRequest, std::string> completion_request_from_json(const nlohmann::json& body);

boost::asio::awaitable<HttpResponse> completions_handler(const ApiServerState& state, HttpRequest& req);

}  // namespace norvix
