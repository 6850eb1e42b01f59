#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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

std::size_t HttpReply::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += iequals(k, name) ? 1 : 0;
  return n;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

HttpConnection::HttpConnection(std::uint16_t port) {
  fd_ = connect_loopback(port);
  if (fd_ < 0) throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
}

HttpConnection::~HttpConnection() { close(); }

HttpConnection::HttpConnection(HttpConnection&& other) noexcept : fd_(other.fd_), buf_(std::move(other.buf_)) {
  other.fd_ = -1;
}

void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HttpConnection::abort() {
  if (fd_ < 0) return;
  linger reset{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close();
}

void HttpConnection::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

void HttpConnection::send(std::string_view raw) {
  while (!raw.empty()) {
    auto n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    raw.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool HttpConnection::fill() {
  char tmp[16384];
  auto n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw std::runtime_error("read timed out");
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

bool HttpConnection::peer_closed() {
  if (!buf_.empty()) return false;
  return !fill();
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
  auto size = std::stoul(size_line, nullptr, 16);
  if (size == 0) {
    while (!read_line().empty()) {
    }
    return std::nullopt;
  }
  auto data = read_exact(size);
  read_line();
  return data;
}

HttpReply HttpConnection::read_reply(bool head_request) {
  auto reply = read_head();
  if (head_request || reply.status == 100 || reply.status == 204 || reply.status == 304) return reply;
  if (reply.chunked) {
    while (auto chunk = read_chunk()) reply.body += *chunk;
  } else if (auto len = reply.header("content-length")) {
    reply.body = read_exact(std::stoul(*len));
  } else {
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
  if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  out += "\r\n";
  if (body) out += *body;
  return out;
}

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
