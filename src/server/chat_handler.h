// POST /v1/chat/completions: the OpenAI chat call, answered as one JSON body
// or as a stream of server-sent events, on both HTTP servers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/http/http_message.h"
#include "server/http/router.h"
#include "server/server_state.h"

namespace norvix {

boost::asio::awaitable<HttpResponse> chat_completions_handler(const ApiServerState& state, HttpRequest& req);

// The OpenAI routes: chat, text completions and the model routes.
void register_openai_routes(Router& router, const ApiServerState& state);

}  // namespace norvix
