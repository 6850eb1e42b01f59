/*
 * Opens the listening socket, provides the one-shot stop signal, builds the route table and serves
 * it. `start_openai_server` ties these together: the handles become a state, the state feeds the
 * routes, the finished router moves into an `HttpService`, and the coroutine stays in `serve_http`
 * until serving ends. Key checks on the request head come from one table, applied to the router
 * once the route groups are registered. A trigger and its signal meet in one shared block, which
 * lets a stop come from outside the serving coroutine.
 */
#include "server/server.h"

#include <boost/asio/ip/tcp.hpp>

#include "app/log.h"
#include "server/connection.h"
#include "server/chat_handler.h"
#include "server/health_handlers.h"
#include "server/openapi.h"
#include "server/server_catalog.h"
#include "server/key_admin_routes.h"
#include "server/request_auth.h"

namespace norvix {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr const char* kLogTarget = "tarvel::server::server";

// The routes that need a key and read a body: their key is checked on the
// request head, so a caller without a usable key is refused before its body
// is read (the handlers check the key again as they always do).
struct KeyedBodyRoute {
  std::string_view method;
  std::string_view pattern;
  KeyPermission permission;
};
// A route gets the early refusal only through a row here. Method and pattern are handed to the
// router as written, so a path parameter takes the `:key_id` form, not the `{key_id}` form of the
// catalog.
constexpr KeyedBodyRoute kKeyedBodyRoutes[] = {
    {"POST", "/v1/chat/completions", KeyPermission::Inference},
    {"POST", "/v1/completions", KeyPermission::Inference},
    {"POST", "/v1/models/load", KeyPermission::ModelManagement},
    {"POST", "/api/v1/keys", KeyPermission::SystemConfig},
    {"PUT", "/api/v1/keys/:key_id", KeyPermission::SystemConfig},
};
}  // namespace

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, not in the class, because `unique_ptr` needs
// the complete `Impl` to destroy it.
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

// The host must be a literal IP address: `make_address` resolves no names, so "localhost" gives
// the invalid address error. Port 0 lets the system pick a free port, which `port()` then reports.
Result<TcpListener, std::string> TcpListener::bind(asio::io_context& ioc, const std::string& host,
                                                   std::uint16_t port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Err{"invalid bind address '" + host + "': " + ec.message()};
  tcp::endpoint endpoint(address, port);
  tcp::acceptor acceptor(ioc);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Err{"open socket: " + ec.message()};
  // Allows binding again soon after a restart, while old connections still linger in the kernel. A
  // failure here is not fatal: `bind` overwrites `ec`.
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
  // An IPv6 address needs brackets to keep its colons apart from the port, as in "[::1]:8080".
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

// Fires the signal of the trigger being replaced, as its destruction would have done; otherwise
// whoever waits on it could miss the stop. The self check keeps a self-assignment from firing.
ShutdownTrigger& ShutdownTrigger::operator=(ShutdownTrigger&& other) noexcept {
  if (this != &other) {
    fire();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

ShutdownTrigger::~ShutdownTrigger() { fire(); }

// Runs the callback at most once: `fired` is tested and set under the lock, so of two racing calls
// one returns early. A trigger whose shared block was moved away does nothing.
void ShutdownTrigger::fire() {
  if (!shared_) return;
  std::function<void()> callback;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->fired) return;
    shared_->fired = true;
    callback = shared_->on_fire;
  }
  // Called after the lock is released, so the callback may take the same mutex without a deadlock.
  if (callback) callback();
}

Router build_routes(const ApiServerState& state) {
  Router router;
  register_openapi_route(router);
  register_health_routes(router, state);
  register_server_catalog_route(router);
  register_key_admin_routes(router, state);
  register_openai_routes(router, state);
  for (const auto& r : kKeyedBodyRoutes) router.check_head(r.method, r.pattern, key_head_check(state, r.permission));
  return router;
}

HttpService build_router(const ApiServerState& state) { return HttpService(build_routes(state), read_layer_config()); }

// The parameters are taken by value so that the coroutine frame owns them across every suspension.
asio::awaitable<Status<std::string>> start_openai_server(TcpListener listener, ServerHandles handles,
                                                         ShutdownSignal shutdown, ExtraRoutes extra_routes,
                                                         TransportOptions transport) {
  // Must come before the listener is moved into `serve_http`.
  log::info(kLogTarget, "OpenAI-compatible API listening on http://" + listener.local_address());
  auto state = build_server_state(std::move(handles));
  Router routes = build_routes(state);
  // Last chance to add routes: after this the router moves into a const service shared by the
  // sessions.
  if (extra_routes) extra_routes(routes, state);
  auto service = std::make_shared<const HttpService>(std::move(routes), read_layer_config());
  auto served = co_await serve_http(std::move(listener), std::move(service), std::move(shutdown), transport);
  if (!served) co_return served;
  log::info(kLogTarget, "OpenAI-compatible API server stopped");
  co_return Status<std::string>{};
}

}  // namespace norvix
