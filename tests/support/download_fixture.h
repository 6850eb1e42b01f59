// Test harness for the Hub-like file server (download_fixture.py): starts it on
// 127.0.0.1 with the venv python, defines files and fault switches, reads its
// request log. Given a certificate, it also serves the files over TLS and runs
// a CONNECT proxy in front of them. One test thread uses an instance; the
// server dies with it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "endpoints/hub_endpoints.h"

namespace norvix::test {

struct FixtureRequest {
  std::string method;
  std::string path;
  std::string range;     // empty when none was sent
  std::string if_range;  // empty when none was sent
  int status = 0;
  int port = 0;
  std::string query;  // after "?", empty when none
};

// A self-signed certificate (and its key) for localhost and 127.0.0.1.
struct FixtureCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};
// Makes one with the openssl tool in `dir`.
FixtureCertificate make_self_signed_certificate(const std::filesystem::path& dir);

class DownloadFixture {
 public:
  DownloadFixture();
  // Also serves the files over TLS with this certificate, behind a CONNECT proxy.
  explicit DownloadFixture(const FixtureCertificate& tls);
  // Also a model Hub with its built-in repositories, on the file port
  // ("official") and a second port ("mirror").
  struct Hub {};
  explicit DownloadFixture(Hub);
  ~DownloadFixture();
  DownloadFixture(const DownloadFixture&) = delete;
  DownloadFixture& operator=(const DownloadFixture&) = delete;

  int port() const { return port_; }
  int mirror_port() const { return mirror_port_; }
  // Hub mode: official and its CDN on port(), mirror and its CDN on mirror_port().
  HubEndpoints hub_endpoints() const;
  // The JSON text of hub_endpoints() for VESMAR_HUB_ENDPOINTS.
  std::string hub_endpoints_setting() const;
  // Defines a repository: {"id", "files": [{"path", "size"} or {"path", "source"}], ...}.
  void add_repo(const nlohmann::json& repo);
  // Faults of /api/models: {"status": N, "malformed": true, "no_id": true, "ignore_limit": true}.
  void set_hub_faults(const nlohmann::json& faults);
  // http://127.0.0.1:<port>/files/<name>
  std::string url(const std::string& name) const;
  // TLS mode: https://localhost:<tls port>/files/<name>
  std::string tls_url(const std::string& name) const;
  // TLS mode: http://127.0.0.1:<proxy port>
  std::string proxy_url() const;
  // TLS mode: the host:port targets the proxy was asked to CONNECT to.
  std::vector<std::string> proxy_connects() const;
  // Defines (or replaces) a file: {"size": N, ...switches}; "name" is added.
  void add_file(const std::string& name, nlohmann::json spec);
  // Changes some switches of a defined file.
  void patch_file(const std::string& name, nlohmann::json switches);
  std::vector<FixtureRequest> requests() const;
  // Requests for one file name, in arrival order.
  std::vector<FixtureRequest> requests_for(const std::string& name) const;
  void clear_log();
  // "<METHOD> <path>" of the requests the hold switch keeps waiting now.
  std::vector<std::string> held() const;
  std::string sha256(const std::string& name) const;

 private:
  void start(std::vector<std::string> args);
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body) const;
  int pid_ = -1;
  int port_ = 0;
  int tls_port_ = 0;
  int proxy_port_ = 0;
  int mirror_port_ = 0;
};

// Lower-case hex SHA-256 of a file's contents.
std::string sha256_file(const std::string& path);

}  // namespace norvix::test
