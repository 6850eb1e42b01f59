// A small blocking HTTP/1.1 client over plain sockets, or over TLS, for tests
// against servers on the loopback interface. It sends raw request text, so
// tests can write malformed or unusual requests, and reads replies with
// content-length, chunked or read-to-close bodies. Every read has a 30 s
// safety time-out. One connection per object; single-threaded use.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvix::test {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  // First header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  // Number of header lines of that name.
  std::size_t header_count(std::string_view name) const;
};

class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port);
  // Over TLS to 127.0.0.1:port as "localhost", trusting only `root_file`;
  // throws when the handshake or the check of the server fails.
  static HttpConnection over_tls(std::uint16_t port, const std::filesystem::path& root_file);
  ~HttpConnection();
  HttpConnection(HttpConnection&& other) noexcept;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void send(std::string_view raw);
  // How long one read waits for bytes before it throws "read timed out" (30 s unless set).
  void set_read_timeout(std::chrono::seconds timeout);
  // Reads status line and headers only.
  HttpReply read_head();
  // Reads a whole reply (for a HEAD request the body is not read).
  HttpReply read_reply(bool head_request = false);
  // For a chunked reply whose head was read: the next chunk, nullopt after the last one.
  std::optional<std::string> read_chunk();
  // True when the server has closed the connection (reads end of file).
  bool peer_closed();
  // Waits, reading nothing, until the server has closed its side (its end
  // arrives behind whatever is still unread); false when it has not within `wait`.
  bool peer_closed_within(std::chrono::milliseconds wait);
  // Once the server has closed a TLS connection: whether it ended it with its
  // close_notify rather than a bare close of the socket.
  bool close_notify() const { return close_notify_; }
  // Half-closes or fully closes our side.
  void shutdown_write();
  void close();
  // Closes with a reset, as a client that has gone away does.
  void abort();

 private:
  std::string read_line();
  std::string read_exact(std::size_t n);
  bool fill();

  struct Tls;  // the TLS session, on a connection over TLS
  struct TlsFree {
    void operator()(Tls* tls) const;
  };

  int fd_ = -1;
  std::string buf_;
  std::unique_ptr<Tls, TlsFree> tls_;
  bool close_notify_ = false;
};

// Builds request text with Host and, when a body is given, Content-Length.
// A socket connected to 127.0.0.1:`port`, its reads bounded by 30 s; -1 when
// the connection failed (errno says why).
int connect_loopback(std::uint16_t port);

std::string build_request(std::string_view method, std::string_view target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          std::optional<std::string_view> body = std::nullopt);

// One request on a fresh connection.
HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::optional<std::string_view> body = std::nullopt);

}  // namespace norvix::test
