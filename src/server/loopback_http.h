// A small HTTP/1.1 client for servers this program runs on 127.0.0.1 (the
// official model servers): one request per connection, the body read as it
// arrives. Every wait has its own limit (connect, the reply head, each read
// of the body), none bounds the whole exchange, so a reply that keeps coming
// is never cut; the caller's cancellation ends any wait at once.
//
// One exchange belongs to one coroutine at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace norvix {

struct LoopbackLimits {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds head{2000};  // from the end of the request to the reply head
  std::chrono::milliseconds idle{2000};  // between two reads of the body
};

class LoopbackExchange {
 public:
  // Connects, sends the request (a JSON body when `body` is set) and reads the
  // reply head. The error is the transport's text.
  static boost::asio::awaitable<Result<std::unique_ptr<LoopbackExchange>, std::string>> start(
      std::uint16_t port, std::string method, std::string target, std::optional<std::string> body,
      LoopbackLimits limits);

  ~LoopbackExchange();
  LoopbackExchange(const LoopbackExchange&) = delete;
  LoopbackExchange& operator=(const LoopbackExchange&) = delete;

  unsigned status() const;
  // "500 Internal Server Error": the number and the standard reason phrase.
  std::string status_line() const;
  // The next piece of the body; nullopt at its end.
  boost::asio::awaitable<Result<std::optional<std::string>, std::string>> read_some();
  // The rest of the body, refused past `max_bytes`.
  boost::asio::awaitable<Result<std::string, std::string>> read_all(std::size_t max_bytes);

 private:
  struct Impl;
  explicit LoopbackExchange(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvix
