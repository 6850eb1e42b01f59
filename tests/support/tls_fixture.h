// TLS for tests: a throwaway root CA made with the openssl program, leaf
// certificates for "localhost" and 127.0.0.1 signed by it (P-256, a chosen
// serial), and a small TLS client that verifies the server against that root
// only and answers what it saw. Single-threaded test use; loopback only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace norvix::test {

class TestCa {
 public:
  TestCa();  // throws when openssl fails
  const std::filesystem::path& root_file() const { return root_; }
  // Writes a leaf certificate (chain file: the leaf, then the root) and its
  // PKCS#8 key; `days` of validity from now.
  void issue(const std::filesystem::path& chain_file, const std::filesystem::path& key_file, std::uint64_t serial,
             int days = 2) const;

 private:
  TempDir dir_;
  std::filesystem::path root_;
  std::filesystem::path root_key_;
};

struct TlsExchange {
  bool connected = false;  // the handshake succeeded and the server was verified
  std::string error;       // why not
  std::string serial_hex;  // the leaf's serial, upper-case hexadecimal
  std::string protocol;    // "TLSv1.3", ...
  std::string response;    // everything the server sent after `request`, until it closed
  bool close_notify = false;  // the server ended it with a TLS close_notify, not a bare close
  bool left = false;          // the client gave up waiting (ReadPace::leave_after) before the server closed
};

// How the client reads the answer: up to `bytes` per read, with `pause`
// after each (a client slower than the server).
struct ReadPace {
  std::size_t bytes = 4096;
  std::chrono::milliseconds pause{0};
  // After its first read the client reads nothing for this long (a client
  // that has stopped reading, its socket filling up).
  std::chrono::milliseconds stall{0};
  // When set, the client gives up and closes the connection once a read has
  // waited this long, as a client's own time-out does.
  std::optional<std::chrono::milliseconds> leave_after{};
  // When set, the client ends its input once the request is sent (a TLS
  // close_notify, then a half-close of its socket), as socat does at the end
  // of its input, and reads the answer after that.
  bool end_input = false;
};

// Connects to 127.0.0.1:port as "localhost", trusting only `root_file`, sends
// `request` (when not empty) and reads until the server closes the connection.
// `max_version`: the highest protocol the client offers (e.g. TLS1_1_VERSION).
TlsExchange tls_exchange(std::uint16_t port, const std::filesystem::path& root_file, const std::string& request,
                         std::optional<int> max_version = std::nullopt, ReadPace pace = {});

}  // namespace norvix::test
