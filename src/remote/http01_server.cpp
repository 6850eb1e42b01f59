#include "remote/http01_server.h"

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/text.h"
#include "server/http/layers.h"
#include "server/http/server.h"

namespace norvix {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kChallengeRoute = "/.well-known/acme-challenge/:token";

// The certificate authority fetches one short answer; nobody keeps a
// connection open on this listener for long.
TransportOptions challenge_transport() {
  TransportOptions t;
  t.head_timeout = std::chrono::seconds(10);
  t.body_timeout = std::chrono::seconds(10);
  t.idle_timeout = std::chrono::seconds(10);
  t.max_connections = 64;
  return t;
}

}  // namespace

HttpResponse acme_challenge_response(std::string_view token, std::string_view expected_token,
                                     std::string_view key_authorization) {
  HttpResponse r;
  if (token != expected_token) {
    r.status = 404;
    return r;
  }
  r.set_header("Content-Type", "text/plain");
  r.body = std::string(key_authorization);
  return r;
}

Result<std::pair<std::string, std::uint16_t>, std::string> parse_listen_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Err("no port in listen address '" + std::string(text) + "'");
  const std::string host(text.substr(0, colon));
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) {
    return Err("not an IPv4 listen address '" + std::string(text) + "'");
  }
  const auto port = parse_u64(text.substr(colon + 1));
  if (!port || *port > 65535) return Err("bad port in listen address '" + std::string(text) + "'");
  return std::pair{host, static_cast<std::uint16_t>(*port)};
}

struct Http01Server::Impl {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::optional<ShutdownTrigger> trigger;
  std::uint16_t port = 0;
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void stop() {
    if (!thread.joinable()) return;
    if (trigger) trigger->fire();
    {
      // The drain ends idle connections at once and gives answers in flight
      // a bounded grace; the wait is bounded the same way.
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(kShutdownGraceSeconds + 2), [&] { return done; });
    }
    work.reset();
    ioc.stop();
    thread.join();
  }
  ~Impl() { stop(); }
};

Http01Server::Http01Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Http01Server::Http01Server(Http01Server&&) noexcept = default;
Http01Server& Http01Server::operator=(Http01Server&&) noexcept = default;
Http01Server::~Http01Server() = default;

Result<Http01Server, std::string> Http01Server::start(std::string_view listen, std::string token,
                                                      std::string key_authorization) {
  auto address = parse_listen_address(listen);
  if (!address) return Err(address.error());
  auto impl = std::make_unique<Impl>();
  auto listener = TcpListener::bind(impl->ioc, address->first, address->second);
  if (!listener) return Err(listener.error());
  impl->port = listener->port();

  Router router;
  router.get(kChallengeRoute, [token = std::move(token), key_authorization = std::move(key_authorization)](
                                  HttpRequest& req) -> Awaitable<HttpResponse> {
    co_return acme_challenge_response(req.param("token"), token, key_authorization);
  });
  auto service = std::make_shared<const HttpService>(std::move(router), LayerConfig{});
  auto [trigger, signal] = make_shutdown_signal();
  impl->trigger.emplace(std::move(trigger));
  Impl* raw = impl.get();
  asio::co_spawn(impl->ioc, serve_http(std::move(*listener), std::move(service), std::move(signal), challenge_transport()),
                 [raw](std::exception_ptr, Status<std::string>) {
                   std::lock_guard lock(raw->mu);
                   raw->done = true;
                   raw->cv.notify_all();
                 });
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return Http01Server(std::move(impl));
}

std::uint16_t Http01Server::port() const { return impl_->port; }

void Http01Server::stop() {
  if (impl_) impl_->stop();
}

}  // namespace norvix
