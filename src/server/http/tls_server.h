// Serving HTTPS: serve_http's accept loop, connection cap and bounded drain,
// with a TLS handshake (TLS 1.2 or later, under the head time-out) before a
// connection's requests. The certificate comes from a `TlsContextSlot`: each
// new connection takes the context it holds at that moment, so replacing it
// (a renewed certificate) reaches the next connections while the listener and
// the open connections stay as they are.
//
// The slot is safe from any thread. TLS library headers stay in
// tls_session.cpp; this header names no TLS type.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "server/http/server.h"

namespace norvix {

class TlsContextSlot {
 public:
  // A server context from a PEM certificate chain (the leaf first) and one PEM
  // private key that belongs to the leaf; else the TLS library's error text.
  static Result<std::shared_ptr<TlsContextSlot>, std::string> create(std::string_view chain_pem,
                                                                    std::string_view key_pem);
  // Builds a new context and puts it in place for the next connections; on
  // failure the current one stays and the error text is answered.
  Status<std::string> replace(std::string_view chain_pem, std::string_view key_pem);

  struct Context;  // the TLS library's context (tls_session.cpp)
  std::shared_ptr<Context> current() const;

  explicit TlsContextSlot(std::shared_ptr<Context> context) : context_(std::move(context)) {}

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Context> context_;
};

// Serves an already built service over TLS until the shutdown signal.
boost::asio::awaitable<Status<std::string>> serve_https(TcpListener listener,
                                                        std::shared_ptr<const HttpService> service,
                                                        std::shared_ptr<TlsContextSlot> tls, ShutdownSignal shutdown,
                                                        TransportOptions transport = {});

}  // namespace norvix
