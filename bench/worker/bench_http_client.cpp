#include "bench_http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "bench_python.h"

namespace norvix::bench {
namespace {

// A loopback connect completes in the kernel within microseconds unless the
// server's accept queue is full and the SYN was dropped; the kernel would then
// send it again only after a second. A client with a short connect timeout
// tries a new connection instead, so a server with a short accept queue (5 in
// Python's socketserver) is not charged a second per dropped SYN when several
// clients connect at the same moment.
constexpr long kConnectTimeoutMs = 100;
constexpr int kMaxConnectRetries = 20;

struct Read {
  long long start = 0;
  bool stream = false;
  std::string pending;  // streamed: text after the last complete event
  ChatCall* call = nullptr;
};

size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto& r = *static_cast<Read*>(user);
  r.call->body.append(data, size * n);
  if (!r.stream) return size * n;
  r.pending.append(data, size * n);
  for (auto end = r.pending.find("\n\n"); end != std::string::npos; end = r.pending.find("\n\n")) {
    const std::string event = r.pending.substr(0, end);
    r.pending.erase(0, end + 2);
    if (event.rfind("data: {", 0) != 0) continue;
    const auto chunk = nlohmann::json::parse(event.substr(6), nullptr, false);
    // A piece is a chunk whose first choice carries non-empty delta content.
    const auto pointer = nlohmann::json::json_pointer("/choices/0/delta/content");
    if (chunk.is_discarded() || !chunk.contains(pointer)) continue;
    const auto& content = chunk.at(pointer);
    if (content.is_string() && !content.get<std::string>().empty()) r.call->piece_times.push_back(seconds_since(r.start));
  }
  return size * n;
}

}  // namespace

ChatCall post_chat(const std::string& url, const std::string& body, bool stream) {
  ChatCall call;
  Read read{now_ns(), stream, {}, &call};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  for (;;) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &read);
    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &call.status);
    double connected_after = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME, &connected_after);
    curl_easy_cleanup(curl);
    // Not connected: the request never reached the server, so sending it
    // again on a new connection cannot run it twice.
    const bool not_accepted = code == CURLE_OPERATION_TIMEDOUT && connected_after == 0;
    if (!not_accepted || call.connect_retries >= kMaxConnectRetries) break;
    ++call.connect_retries;
  }
  call.seconds = seconds_since(read.start);
  curl_slist_free_all(headers);
  return call;
}

// A plain socket client: libcurl 7.88 connects a socket it is handed again,
// so it cannot be given a connection opened before the clock.
struct KeptClient::Handle {
  std::string url;
  int port = 0;
  std::string path;
  int fd = -1;
  std::string buf;  // bytes read past the last reply

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    buf.clear();
  }
  // Connects within kConnectTimeoutMs, trying again as post_chat does.
  bool connect(int& retries) {
    close();
    for (;;) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        rc = ::poll(&p, 1, static_cast<int>(kConnectTimeoutMs)) == 1 &&
                     ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0
                 ? 0
                 : -1;
      }
      if (rc == 0) {
        ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
        const int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{600, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        fd = s;
        return true;
      }
      ::close(s);
      if (retries >= kMaxConnectRetries) return false;
      ++retries;
    }
  }
  bool fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // The next line without its CRLF; nullopt when the connection ended first.
  std::optional<std::string> line() {
    std::size_t end;
    while ((end = buf.find("\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    std::string out = buf.substr(0, end);
    buf.erase(0, end + 2);
    return out;
  }
  bool exact(std::size_t n, std::string& out) {
    while (buf.size() < n)
      if (!fill()) return false;
    out.append(buf, 0, n);
    buf.erase(0, n);
    return true;
  }
};

KeptClient::KeptClient(const std::string& url) : h_(std::make_unique<Handle>()) {
  h_->url = url;
  // "http://127.0.0.1:PORT/path"
  const auto colon = url.find(':', url.find("//") + 2);
  h_->port = std::atoi(url.c_str() + colon + 1);
  h_->path = url.substr(url.find('/', colon));
}

KeptClient::~KeptClient() { h_->close(); }

void KeptClient::open() {
  int retries = 0;
  if (!h_->connect(retries)) {
    std::fprintf(stderr, "cannot connect to %s\n", h_->url.c_str());
    std::exit(1);
  }
}

ChatCall KeptClient::post(const std::string& body) {
  ChatCall call;
  const auto start = now_ns();
  const auto fail = [&](const char* what) {
    call.status = 0;
    call.body = what;
    call.seconds = seconds_since(start);
    h_->close();
    return call;
  };
  if (h_->fd < 0) {
    ++reconnects;
    if (!h_->connect(call.connect_retries)) return fail("not connected");
  }
  const std::string request = "POST " + h_->path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(h_->fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return fail("send failed");
    sent += static_cast<std::size_t>(n);
  }
  const auto status_line = h_->line();
  if (!status_line || status_line->size() < 12) return fail("no status line");
  call.status = std::atol(status_line->c_str() + 9);
  bool keep = status_line->starts_with("HTTP/1.1");
  bool chunked = false;
  std::optional<std::size_t> length;
  for (;;) {
    auto header = h_->line();
    if (!header) return fail("head cut");
    if (header->empty()) break;
    std::string lower = *header;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.starts_with("content-length:")) length = std::stoul(lower.substr(15));
    if (lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos) chunked = true;
    if (lower.starts_with("connection:") && lower.find("close") != std::string::npos) keep = false;
  }
  if (chunked) {
    for (;;) {
      const auto size_line = h_->line();
      if (!size_line) return fail("chunk cut");
      const auto size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) {
        h_->line();  // the empty line after the last chunk
        break;
      }
      if (!h_->exact(size, call.body) || !h_->line()) return fail("chunk cut");
    }
  } else if (length) {
    if (!h_->exact(*length, call.body)) return fail("body cut");
  } else {
    while (h_->fill()) {
    }
    call.body = std::move(h_->buf);
    keep = false;
  }
  if (!keep) h_->close();  // the server ends the connection after this answer
  call.seconds = seconds_since(start);
  return call;
}

}  // namespace norvix::bench
