/*
 * Makes short-lived certificates by running the openssl program, and offers a client that performs
 * one TLS connection and records what happened. TestCa creates its root on construction, and
 * issue() then signs leaves with that root's key. A client given the root's file can verify a
 * server that uses such a leaf. Failures while making certificates throw, while the client reports
 * connection and handshake failures in its result.
 */
#include "support/tls_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/run_program.h"

namespace norvix::test {
namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto run = run_program("/usr/bin/openssl", argv);
  if (run.exit_code != 0) throw std::runtime_error("openssl failed: " + run.err);
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string openssl_error() {
  // Takes the oldest queued error; the queue can be empty when the failure came from the socket,
  // hence the fallback text.
  const unsigned long e = ERR_get_error();
  if (e == 0) return "TLS failure";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

}  // namespace

TestCa::TestCa() : root_(dir_ / "root.pem"), root_key_(dir_ / "root.key") {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           root_key_.string(), "-out", root_.string(), "-days", "3", "-subj", "/CN=Norvix Test Root",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

void TestCa::issue(const std::filesystem::path& chain_file, const std::filesystem::path& key_file,
                   std::uint64_t serial, int days) const {
  const auto csr = dir_ / "leaf.csr";
  const auto leaf = dir_ / "leaf.pem";
  const auto ext = dir_ / "leaf.ext";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
  std::filesystem::create_directories(key_file.parent_path());
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           key_file.string(), "-out", csr.string(), "-subj", "/CN=localhost"});
  openssl({"x509", "-req", "-in", csr.string(), "-CA", root_.string(), "-CAkey", root_key_.string(), "-set_serial",
           std::to_string(serial), "-days", std::to_string(days), "-extfile", ext.string(), "-out", leaf.string()});
  // The leaf must come first: a TLS server presents its own certificate before those that signed
  // it.
  std::ofstream(chain_file, std::ios::binary | std::ios::trunc) << slurp(leaf) << slurp(root_);
}

TlsExchange tls_exchange(std::uint16_t port, const std::filesystem::path& root_file, const std::string& request,
                         std::optional<int> max_version, ReadPace pace) {
  TlsExchange out;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  // Without peer verification a client handshake would succeed whatever certificate the server
  // showed.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
  SSL_CTX_set_security_level(ctx.get(), 0);  // lets the client offer old versions, to see them refused
  if (max_version) SSL_CTX_set_max_proto_version(ctx.get(), *max_version);
  if (SSL_CTX_load_verify_locations(ctx.get(), root_file.c_str(), nullptr) != 1) {
    out.error = openssl_error();
    return out;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds each blocking send and receive to 30 seconds, so a silent server cannot hang the test.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    out.error = "connect failed";
    ::close(fd);
    return out;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  // SSL_set_fd does not hand over ownership of the socket, so each return path from here closes fd
  // itself.
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  // The line above only sends the name to the server; this one makes verification check the
  // certificate against it.
  SSL_set1_host(ssl.get(), "localhost");
  if (SSL_connect(ssl.get()) != 1) {
    out.error = openssl_error();
    ::close(fd);
    return out;
  }
  out.connected = true;
  out.protocol = SSL_get_version(ssl.get());
  // get1 returns an owned reference, so it is freed below; the number and its hex text are
  // separate allocations with their own frees.
  if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(peer), nullptr);
    // Digits come in whole bytes: serial 10 gives "0A" and 4096 gives "1000".
    char* hex = BN_bn2hex(bn);
    out.serial_hex = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    X509_free(peer);
  }
  // With an empty request only the handshake is tested: nothing is read, and close_notify and left
  // stay false.
  if (!request.empty()) {
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    if (pace.end_input) {
      SSL_shutdown(ssl.get());  // our close_notify; the server's answer can still be read
      ::shutdown(fd, SHUT_WR);
    }
    if (pace.leave_after) {
      const auto ms = pace.leave_after->count();
      // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. It replaces
      // the 30-second receive limit and applies to each wait, not to the whole answer.
      timeval leave{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &leave, sizeof leave);
    }
    // At least one byte, since a zero-length read could make no progress.
    std::string buf(std::max<std::size_t>(pace.bytes, 1), '\0');
    for (bool first = true;; first = false) {
      const int n = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        const int error = SSL_get_error(ssl.get(), n);
        out.close_notify = error == SSL_ERROR_ZERO_RETURN;
        // Without leave_after the 30-second limit ends up here too, so left can be true in that
        // case as well.
        out.left = error == SSL_ERROR_WANT_READ;  // the receive time-out passed
        break;
      }
      out.response.append(buf.data(), static_cast<std::size_t>(n));
      // Sleeping between reads lets unread data pile up in the socket, which is how a slow client
      // pushes back on the server.
      if (first && pace.stall.count() > 0) std::this_thread::sleep_for(pace.stall);
      if (pace.pause.count() > 0) std::this_thread::sleep_for(pace.pause);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace norvix::test
