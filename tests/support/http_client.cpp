/*
 * A blocking HTTP/1.1 client for tests, over a loopback socket with optional TLS. Received bytes
 * enter buf_ through fill(), and the line and exact-length readers take from its front, so
 * whatever follows one reply stays for the next read. Head, chunk and whole-reply reading are
 * built on those two. Timeouts and broken replies surface as std::runtime_error, while
 * http_request does one exchange on its own connection.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace norvix::test {

namespace {
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char above 127 can be, hence
    // the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}
}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// header() answers with the first match, so a repeated header shows up here alone.
std::size_t HttpReply::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += iequals(k, name) ? 1 : 0;
  return n;
}

// The caller owns the returned descriptor. On failure it gets -1, with errno telling why.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Bounds each receive at 30 seconds, so a silent server ends in an error instead of a hanging
  // test.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may change errno, which the caller turns into its message.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

struct HttpConnection::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
};

// Either pointer may still be null when over_tls() fails partway. SSL_free leaves the socket open,
// since SSL_set_fd does not hand over ownership; close() does that part.
void HttpConnection::TlsFree::operator()(Tls* tls) const {
  if (tls->ssl != nullptr) SSL_free(tls->ssl);
  if (tls->ctx != nullptr) SSL_CTX_free(tls->ctx);
  delete tls;
}

HttpConnection::HttpConnection(std::uint16_t port) {
  fd_ = connect_loopback(port);
  if (fd_ < 0) throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
}

// Verification, root and expected name must all be set before SSL_connect, which fails if the
// certificate does not match them. A throw at any step destroys conn, which frees the TLS objects
// and closes the socket.
HttpConnection HttpConnection::over_tls(std::uint16_t port, const std::filesystem::path& root_file) {
  HttpConnection conn(port);
  conn.tls_.reset(new Tls);
  auto& tls = *conn.tls_;
  tls.ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(tls.ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(tls.ctx, root_file.c_str(), nullptr) != 1) {
    throw std::runtime_error("cannot read the root " + root_file.string());
  }
  tls.ssl = SSL_new(tls.ctx);
  SSL_set_fd(tls.ssl, conn.fd_);
  // This sends the name to the server in the handshake; the next call is the one that checks the
  // certificate against it.
  SSL_set_tlsext_host_name(tls.ssl, "localhost");
  SSL_set1_host(tls.ssl, "localhost");
  if (SSL_connect(tls.ssl) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string("TLS handshake failed: ") + text);
  }
  return conn;
}

HttpConnection::~HttpConnection() { close(); }

HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : fd_(other.fd_), buf_(std::move(other.buf_)), tls_(std::move(other.tls_)), close_notify_(other.close_notify_) {
  // Without this both objects would close the same descriptor, which might by then belong to
  // something else.
  other.fd_ = -1;
}

// May be called repeatedly, as the second call finds nothing left. The TLS objects go first
// because they still refer to the descriptor.
void HttpConnection::close() {
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HttpConnection::abort() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close() drop unsent data and send a reset, so the peer sees a
  // broken connection, not an orderly end.
  linger reset{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close();
}

// Ends the sending side alone; replies can still be read.
void HttpConnection::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

void HttpConnection::send(std::string_view raw) {
  while (!raw.empty()) {
    const auto n = tls_ ? SSL_write(tls_->ssl, raw.data(), static_cast<int>(raw.size()))
                        : ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    // A write may take just part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
    // makes a plain socket closed by the peer an error here, not a SIGPIPE that would end the test
    // program.
    if (n <= 0) throw std::runtime_error("send failed");
    raw.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Adds what one read delivers to buf_ and answers true. False means that no more will come,
// whether by an orderly end or an error such as a reset; a timeout throws instead.
bool HttpConnection::fill() {
  char tmp[16384];
  if (tls_) {
    const int n = SSL_read(tls_->ssl, tmp, sizeof tmp);
    if (n > 0) {
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
    const int error = SSL_get_error(tls_->ssl, n);
    // On a blocking socket this means that the receive timeout ran out.
    if (error == SSL_ERROR_WANT_READ) throw std::runtime_error("read timed out");
    // Tells a proper TLS goodbye from a TCP connection that merely stopped.
    close_notify_ = error == SSL_ERROR_ZERO_RETURN;
    return false;
  }
  auto n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw std::runtime_error("read timed out");
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

// Unread bytes count as still open. Otherwise it blocks until data, the end or the timeout, and
// data that arrives stays in buf_ for the next read.
bool HttpConnection::peer_closed() {
  if (!buf_.empty()) return false;
  return !fill();
}

bool HttpConnection::peer_closed_within(std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Asks for the peer's hang-up and not for readable data, so unread bytes neither end the wait
    // nor get consumed. The time left is worked out again on each turn, which keeps early wake-ups
    // from extending it.
    pollfd p{fd_, static_cast<short>(POLLRDHUP), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      return true;
    }
  }
}

std::string HttpConnection::read_line() {
  std::size_t pos;
  while ((pos = buf_.find("\r\n")) == std::string::npos) {
    if (!fill()) throw std::runtime_error("connection closed while reading a line");
  }
  std::string line = buf_.substr(0, pos);
  buf_.erase(0, pos + 2);
  return line;
}

std::string HttpConnection::read_exact(std::size_t n) {
  while (buf_.size() < n) {
    if (!fill()) throw std::runtime_error("connection closed while reading the body");
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

HttpReply HttpConnection::read_head() {
  HttpReply reply;
  auto status_line = read_line();
  auto sp = status_line.find(' ');
  if (sp == std::string::npos) throw std::runtime_error("bad status line: " + status_line);
  // In "HTTP/1.1 200 OK" the space is at index 8, so the three characters from index 9 give 200.
  reply.status = std::stoi(status_line.substr(sp + 1, 3));
  for (;;) {
    auto line = read_line();
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    reply.headers.emplace_back(line.substr(0, colon), trim_ows(std::string_view(line).substr(colon + 1)));
  }
  auto te = reply.header("transfer-encoding");
  reply.chunked = te && iequals(*te, "chunked");
  return reply;
}

std::optional<std::string> HttpConnection::read_chunk() {
  auto size_line = read_line();
  // The size is hexadecimal: "1a" is 26. Parsing stops at the first other character, so an
  // extension after ";" is ignored.
  auto size = std::stoul(size_line, nullptr, 16);
  if (size == 0) {
    // After the zero chunk come optional trailer lines and a blank one; reading them leaves the
    // connection ready for the next reply.
    while (!read_line().empty()) {
    }
    return std::nullopt;
  }
  auto data = read_exact(size);
  // Takes the line break after the data; left in place, it would be read as the next size line.
  read_line();
  return data;
}

HttpReply HttpConnection::read_reply(bool head_request) {
  auto reply = read_head();
  // These replies have no body even if a header states a length, so waiting for one would run into
  // the timeout.
  if (head_request || reply.status == 100 || reply.status == 204 || reply.status == 304) return reply;
  if (reply.chunked) {
    while (auto chunk = read_chunk()) reply.body += *chunk;
  } else if (auto len = reply.header("content-length")) {
    reply.body = read_exact(std::stoul(*len));
  } else {
    // With neither chunks nor a length, the body runs until the peer closes the connection.
    while (fill()) {
    }
    reply.body = std::move(buf_);
    buf_.clear();
  }
  return reply;
}

std::string build_request(std::string_view method, std::string_view target,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::optional<std::string_view> body) {
  std::string out;
  out += method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // An empty body still sends "Content-Length: 0", while an unset one sends no length header.
  if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  out += "\r\n";
  if (body) out += *body;
  return out;
}

// Replaces the 30 seconds set on connecting; a timeout of 0 means waiting without limit.
void HttpConnection::set_read_timeout(std::chrono::seconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::optional<std::string_view> body) {
  HttpConnection conn(port);
  conn.send(build_request(method, target, headers, body));
  return conn.read_reply(method == "HEAD");
}

}  // namespace norvix::test
