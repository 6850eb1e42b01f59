// Test-only: the desktop program's set-up, command dispatcher, permission
// table and embedded front end, served without a window on 127.0.0.1 at a
// free port, so a browser can drive the real page against the real core.
//
//   dev_bridge                  prints {"url": "http://127.0.0.1:<port>/", "token": "<random>", "pid": N}
//                               as one line, serves until SIGTERM or SIGINT, exits 0
//   dev_bridge --pick-folder D  the folder chooser answers D (without it, it cancels)
//   dev_bridge --print-catalogue  prints the command table as JSON and exits
//
// GET of any other path answers an embedded asset (deep links get the page
// shell). The page learns the token from "#bridgeToken=<token>".
//   POST /invoke {cmd, args}: NDJSON, zero or more {"channel": index, "message": …}
//        lines, then {"ok": bool, "value": …}.
//   GET /events: NDJSON {"event": name, "payload": …} for every window event.
// Both need the token in X-Norvix-Token (else 401) and must come from the
// bridge's own origin (else 403); a refused request runs nothing. The origin
// is the Origin header, or, for a same-origin GET that carries none, the
// browser's Sec-Fetch-Site "same-origin"; the Host header must name
// 127.0.0.1 (with or without the port).
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "app/gui_logging.h"
#include "app/gui_setup.h"
#include "base/json_bounded.h"
#include "base/log.h"
#include "base/log_setup.h"
#include "commands/catalogue.h"
#include "commands/dispatcher.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/permissions.h"
#include "support/lane_thread.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace norvix;

namespace {

constexpr std::string_view kTarget = "dev_bridge";
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr std::chrono::seconds kSocketTimeout{30};
// How often a waiting stream looks at the stop flag.
constexpr std::chrono::milliseconds kStopCheck{200};

std::atomic<bool> g_stopping{false};

// NDJSON lines for one response, filled from any thread, written by the
// connection's thread.
class LineQueue {
 public:
  void push(std::string line, bool last = false) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    lines_.push_back(std::move(line) + "\n");
    done_ = last;
    ready_.notify_one();
  }
  // A channel line numbered in the order lines are queued.
  void push_channel(ordered_json message) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    lines_.push_back(ordered_json{{"channel", next_channel_index_++}, {"message", std::move(message)}}.dump() + "\n");
    ready_.notify_one();
  }
  // The next line; nullopt once the last one was taken or the bridge stops.
  std::optional<std::string> pop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!lines_.empty()) {
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
      }
      if (done_ || g_stopping) return std::nullopt;
      ready_.wait_for(lock, kStopCheck);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  std::uint64_t next_channel_index_ = 0;
  bool done_ = false;
};

// Window events to every open /events stream.
class EventHub {
 public:
  std::shared_ptr<LineQueue> subscribe() {
    auto queue = std::make_shared<LineQueue>();
    std::lock_guard lock(mutex_);
    subscribers_.push_back(queue);
    return queue;
  }
  void publish(std::string_view event, const ordered_json& payload) {
    const std::string line = ordered_json{{"event", event}, {"payload", payload}}.dump();
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : subscribers_) {
      if (auto queue = weak.lock()) queue->push(line);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<LineQueue>> subscribers_;
};

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

using Request = http::request<http::string_body>;

class Bridge {
 public:
  Bridge(commands::Dispatcher& dispatcher, EventHub& events, std::uint16_t port, std::string token)
      : dispatcher_(dispatcher),
        events_(events),
        authority_("127.0.0.1:" + std::to_string(port)),
        origin_("http://" + authority_),
        token_(std::move(token)) {}

  const std::string& origin() const { return origin_; }
  const std::string& token() const { return token_; }

  void serve(tcp::socket socket) {
    set_timeouts(socket);
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBodyBytes);
      beast::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      Request req = parser.release();
      if (!answer(socket, req) || !req.keep_alive()) break;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

 private:
  static void set_timeouts(tcp::socket& socket) {
    const timeval tv{static_cast<time_t>(kSocketTimeout.count()), 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  // False when the connection must close.
  bool answer(tcp::socket& socket, const Request& req) {
    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/invoke" || path == "/events") {
      const bool invoke = path == "/invoke";
      if (req.method() != (invoke ? http::verb::post : http::verb::get)) {
        return write_plain(socket, req, http::status::method_not_allowed, "method not allowed");
      }
      if (!token_matches(req)) return write_plain(socket, req, http::status::unauthorized, "bad or missing token");
      if (!origin_matches(req)) return write_plain(socket, req, http::status::forbidden, "foreign origin");
      return invoke ? run_call(socket, req) : follow_events(socket, req);
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return write_plain(socket, req, http::status::method_not_allowed, "method not allowed");
    }
    const auto asset = shell::serve_asset(path);
    http::response<http::string_body> res{static_cast<http::status>(asset.status), req.version()};
    res.set(http::field::content_type, asset.mime_type);
    for (const auto& [name, value] : asset.headers) res.set(name, value);
    res.body() = asset.body;
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    beast::error_code ec;
    if (req.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr{res};
      http::write_header(socket, sr, ec);
    } else {
      http::write(socket, res, ec);
    }
    return !ec;
  }

  bool token_matches(const Request& req) const {
    const auto given = req[http_token_header()];
    return given.size() == token_.size() && CRYPTO_memcmp(given.data(), token_.data(), token_.size()) == 0;
  }
  static std::string_view http_token_header() { return "X-Norvix-Token"; }

  bool origin_matches(const Request& req) const {
    // Against DNS rebinding: the request must name this address.
    const auto host = req[http::field::host];
    if (host != authority_ && host != "127.0.0.1") return false;
    const auto origin = req.find(http::field::origin);
    if (origin != req.end()) return origin->value() == origin_;
    return req.method() == http::verb::get && req["Sec-Fetch-Site"] == "same-origin";
  }

  static bool write_plain(tcp::socket& socket, const Request& req, http::status status, std::string text) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(text);
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    beast::error_code ec;
    http::write(socket, res, ec);
    return !ec;
  }

  // Writes the queue's lines as chunks until its last one; false when the
  // client went away or the bridge stops first.
  static bool stream_lines(tcp::socket& socket, const Request& req, LineQueue& lines) {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/x-ndjson");
    res.set(http::field::cache_control, "no-store");
    res.chunked(true);
    res.keep_alive(req.keep_alive());
    http::response_serializer<http::empty_body> sr{res};
    beast::error_code ec;
    http::write_header(socket, sr, ec);
    while (!ec) {
      auto line = lines.pop();
      if (!line) break;
      asio::write(socket, http::make_chunk(asio::buffer(*line)), ec);
    }
    if (ec || g_stopping) return false;
    asio::write(socket, http::make_chunk_last(), ec);
    return !ec;
  }

  bool run_call(tcp::socket& socket, const Request& req) {
    const auto body = try_parse_json_bounded(req.body());
    if (!body || !body->is_object() || !body->contains("cmd") || !(*body)["cmd"].is_string() ||
        (body->contains("args") && !(*body)["args"].is_object())) {
      return write_plain(socket, req, http::status::bad_request, "expected {\"cmd\": text, \"args\": object}");
    }
    const std::string cmd = (*body)["cmd"];
    json args = body->value("args", json::object());

    auto lines = std::make_shared<LineQueue>();
    // Answers and channel messages keep their members' order, as in the window.
    const auto answer = [lines](bool ok, ordered_json value) {
      lines->push(ordered_json{{"ok", ok}, {"value", std::move(value)}}.dump(), true);
    };
    // The page is this bridge's own, served from the embedded assets: it
    // counts as the application's local page in the main window.
    const shell::CallOrigin origin{std::string(shell::config::kMainWindow.label),
                                   std::string(shell::config::kStartUrl)};
    if (auto refusal = shell::check_permission(cmd, origin)) {
      answer(false, *refusal);
    } else if (cmd.starts_with("plugin:")) {
      answer_shell_operation(cmd, answer);
    } else {
      commands::CommandCall call;
      call.name = cmd;
      call.body = std::move(args);
      call.answer = answer;
      call.open_channel = [lines](const json& reference) -> std::optional<commands::ChannelSender> {
        if (!reference.is_object() || !reference.contains("__channel")) return std::nullopt;
        return commands::ChannelSender([lines](ordered_json message) { lines->push_channel(std::move(message)); });
      };
      log::debug(kTarget, "call " + cmd);
      if (!dispatcher_.dispatch(std::move(call))) answer(false, "Command " + cmd + " not found");
    }
    return stream_lines(socket, req, *lines);
  }

  // The few window operations that make sense without a window.
  static void answer_shell_operation(const std::string& key, const std::function<void(bool, ordered_json)>& answer) {
    if (key == "plugin:app|version") return answer(true, std::string(shell::config::kVersion));
    if (key == "plugin:event|listen" || key == "plugin:event|unlisten") return answer(true, nullptr);
    answer(false, key + " is not available without a window");
  }

  bool follow_events(tcp::socket& socket, const Request& req) {
    const auto lines = events_.subscribe();
    stream_lines(socket, req, *lines);
    return false;
  }

  commands::Dispatcher& dispatcher_;
  EventHub& events_;
  const std::string authority_;
  const std::string origin_;
  const std::string token_;
};

// Connection threads, and their sockets so stop can end blocked reads.
class Connections {
 public:
  void start(Bridge& bridge, tcp::socket socket) {
    std::lock_guard lock(mutex_);
    std::erase_if(threads_, [](auto& entry) {
      if (!entry->finished) return false;
      entry->thread.join();
      return true;
    });
    auto entry = std::make_unique<Entry>();
    entry->fd = socket.native_handle();
    Entry* raw = entry.get();
    entry->thread = std::thread([&bridge, raw, socket = std::move(socket)]() mutable {
      bridge.serve(std::move(socket));
      raw->finished = true;
    });
    threads_.push_back(std::move(entry));
  }
  void stop() {
    std::vector<std::unique_ptr<Entry>> entries;
    {
      std::lock_guard lock(mutex_);
      entries.swap(threads_);
    }
    for (auto& entry : entries) {
      if (!entry->finished) ::shutdown(entry->fd, SHUT_RDWR);
      entry->thread.join();
    }
  }

 private:
  struct Entry {
    std::thread thread;
    int fd = -1;
    std::atomic<bool> finished{false};
  };
  std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> threads_;
};

struct Options {
  bool print_catalogue = false;
  std::optional<std::string> pick_folder;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--print-catalogue") {
      options.print_catalogue = true;
    } else if (arg == "--pick-folder" && i + 1 < argc) {
      options.pick_folder = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: dev_bridge [--pick-folder <dir>] [--print-catalogue]\n");
    return 2;
  }
  if (options->print_catalogue) {
    std::cout << commands::catalogue_json().dump(2) << std::endl;
    return 0;
  }

  // Before any thread starts: SIGTERM and SIGINT are taken by sigwait below.
  // As the program's entry routine: failed writes are errors, not signals.
  ignore_write_signals_process_wide();
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Like the desktop application: the log file that the log page reads, and standard error.
  log::LogGuard log_guard = log::init_gui_logging();

  EventHub events;
  WindowEventEmitter emit = [&events](std::string_view event, const ordered_json& payload) {
    events.publish(event, payload);
  };
  auto services = setup_app({platform::app_data_dir(), emit});
  if (!services) {
    log::error(kTarget, services.error());
    return 101;
  }

  commands::AppHandle app;
  app.emit = emit;
  app.pick_folder = [folder = options->pick_folder](std::string, std::function<void(std::optional<std::string>)> done) {
    done(folder);
  };
  test::LaneThread sync_lane;
  asio::thread_pool pool(4);
  commands::Dispatcher dispatcher(
      (*services)->states(), app, [&sync_lane](std::function<void()> job) { sync_lane.post(std::move(job)); },
      [&pool](std::function<void()> job) { asio::post(pool, std::move(job)); });

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Bridge bridge(dispatcher, events, acceptor.local_endpoint().port(), random_token());
  Connections connections;
  std::thread accepting([&] {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      if (g_stopping) return;
      if (!ec) connections.start(bridge, std::move(socket));
    }
  });

  std::cout << json{{"url", bridge.origin() + "/"}, {"token", bridge.token()}, {"pid", ::getpid()}}.dump()
            << std::endl;

  int signal = 0;
  sigwait(&stop_signals, &signal);
  log::info(kTarget, "stopping on signal " + std::to_string(signal));
  g_stopping = true;
  beast::error_code ignored;
  acceptor.cancel(ignored);
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  accepting.join();
  connections.stop();
  (*services)->stop();
  sync_lane.join();
  pool.join();
  return 0;
}
