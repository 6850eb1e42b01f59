// Test harness for the Hub-like file server (download_fixture.py): starts it on
// 127.0.0.1 with the venv python, defines files and fault switches, reads its
// request log. One test thread uses an instance; the server dies with it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvix::test {

struct FixtureRequest {
  std::string method;
  std::string path;
  std::string range;     // empty when none was sent
  std::string if_range;  // empty when none was sent
  int status = 0;
};

class DownloadFixture {
 public:
  DownloadFixture();
  ~DownloadFixture();
  DownloadFixture(const DownloadFixture&) = delete;
  DownloadFixture& operator=(const DownloadFixture&) = delete;

  int port() const { return port_; }
  // http://127.0.0.1:<port>/files/<name>
  std::string url(const std::string& name) const;
  // Defines (or replaces) a file: {"size": N, ...switches}; "name" is added.
  void add_file(const std::string& name, nlohmann::json spec);
  // Changes some switches of a defined file.
  void patch_file(const std::string& name, nlohmann::json switches);
  std::vector<FixtureRequest> requests() const;
  // Requests for one file name, in arrival order.
  std::vector<FixtureRequest> requests_for(const std::string& name) const;
  void clear_log();
  std::string sha256(const std::string& name) const;

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body) const;
  int pid_ = -1;
  int port_ = 0;
};

// Lower-case hex SHA-256 of a file's contents.
std::string sha256_file(const std::string& path);

}  // namespace norvix::test
