/*
 * Opens the listening socket and carries the one-shot stop from its trigger to whoever registered
 * for it. Binding reports each failure as text instead of throwing. Trigger and signal share one
 * state, whose mutex guards the fired flag and the callbacks, so a stop runs once however many
 * times it is asked for.
 */
#include "server/http/server.h"

#include <boost/asio/ip/tcp.hpp>

#include "server/http/connection.h"

namespace norvix {

namespace asio = boost::asio;
using asio::ip::tcp;

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

Result<TcpListener, std::string> TcpListener::bind(asio::io_context& ioc, const std::string& host,
                                                   std::uint16_t port) {
  boost::system::error_code ec;
  // Takes a numeric address only; a host name such as "localhost" is not resolved and ends in the
  // error below.
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Err{"invalid bind address '" + host + "': " + ec.message()};
  tcp::endpoint endpoint(address, port);
  tcp::acceptor acceptor(ioc);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Err{"open socket: " + ec.message()};
  // Must precede bind to have effect. A failure here does not stop the start, as bind overwrites
  // `ec`.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    return Err{"bind " + endpoint.address().to_string() + ":" + std::to_string(port) + ": " + ec.message()};
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err{"listen: " + ec.message()};
  return TcpListener(std::make_unique<Impl>(std::move(acceptor)));
}

std::string TcpListener::local_address() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return "0.0.0.0:0";
  // IPv6 text contains colons, so brackets set the port apart: "[::1]:1234".
  auto addr = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  return addr + ":" + std::to_string(ep.port());
}

std::uint16_t TcpListener::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::pair<ShutdownTrigger, ShutdownSignal> make_shutdown_signal() {
  auto shared = std::make_shared<ShutdownShared>();
  return {ShutdownTrigger(shared), ShutdownSignal(shared)};
}

ShutdownTrigger& ShutdownTrigger::operator=(ShutdownTrigger&& other) noexcept {
  if (this != &other) {
    // The trigger being replaced counts as dropped, so its own server is stopped before the new
    // state is taken over.
    fire();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

ShutdownTrigger::~ShutdownTrigger() { fire(); }

void ShutdownTrigger::fire() {
  // A moved-from trigger holds no state, so its destructor stops nothing.
  if (shared_) fire_shutdown(*shared_);
}

void fire_shutdown(ShutdownShared& shared) {
  std::function<void()> callback;
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard lock(shared.mu);
    if (shared.fired) return;
    shared.fired = true;
    callback = shared.on_fire;
    // Takes the watchers out under the lock but runs them after it is released, so one that calls
    // on_stop() or fire() does not meet a mutex its own thread holds.
    watchers.swap(shared.on_stop);
  }
  for (auto& watcher : watchers) watcher();
  if (callback) callback();
}

void ShutdownSignal::on_stop(std::function<void()> fn) const {
  {
    std::lock_guard lock(shared_->mu);
    // Tested under the same lock that sets the flag: `fn` is either queued before the watchers are
    // taken or run below on the caller's thread, never lost or run twice.
    if (!shared_->fired) {
      shared_->on_stop.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace norvix
