// The HTTP-01 challenge listener of an issuance: our HTTP server with one
// route, GET "/.well-known/acme-challenge/:token", answering the key
// authorization for the one expected token. It binds when started, serves on
// a thread of its own, and stops (port released) when stopped or destroyed.
//
// Owned by the issuance that started it; start, stop and destruction happen
// on that thread. The handler reads only the token and key authorization
// moved into it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/http/http_message.h"

namespace norvix {

// 200 with exactly the key authorization for the expected token (compared
// byte for byte, so letter case counts), else 404 with an empty body.
HttpResponse acme_challenge_response(std::string_view token, std::string_view expected_token,
                                     std::string_view key_authorization);

// "host:port" as the listen setting gives it; IPv4 dotted host.
Result<std::pair<std::string, std::uint16_t>, std::string> parse_listen_address(std::string_view text);

class Http01Server {
 public:
  // Binds `listen` ("0.0.0.0:80") and starts serving; the error is the bind's text.
  static Result<Http01Server, std::string> start(std::string_view listen, std::string token,
                                                 std::string key_authorization);
  Http01Server(Http01Server&&) noexcept;
  Http01Server& operator=(Http01Server&&) noexcept;
  ~Http01Server();

  std::uint16_t port() const;
  // Fires the stop signal and waits until the server task has ended.
  void stop();

 private:
  struct Impl;
  explicit Http01Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvix
