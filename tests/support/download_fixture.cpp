/*
 * Runs the Python file server as a child process and steers it over HTTP. start() launches it and
 * learns its ports from the first line it prints; the URL builders and call() depend on those
 * ports. Files, repositories, faults and logs all go through call(), which exchanges JSON with the
 * server's control paths on the main port. The destructor kills and reaps the child. Two free
 * functions stand apart: one makes a certificate for TLS mode, the other hashes a local file.
 */
#include "support/download_fixture.h"
#include "test_locations.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/run_program.h"

namespace norvix::test {
namespace {

// libcurl may deliver a body in several pieces, so this appends. Returning any other count than
// the one received would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// An unset, empty or non-executable setting falls back to the bare name python3.
std::string python_path() {
  const char* p = std::getenv("NORVIX_TEST_PYTHON");
  if (p && *p && ::access(p, X_OK) == 0) return p;
  return "python3";
}

}  // namespace

DownloadFixture::DownloadFixture() { start({}); }

DownloadFixture::DownloadFixture(const FixtureCertificate& tls) {
  start({"--tls", tls.cert.string(), tls.key.string()});
}

DownloadFixture::DownloadFixture(Hub) { start({"--hub"}); }

// Meaningful in hub mode alone, since mirror_port_ stays 0 otherwise. Each site shares its port
// with its CDN.
HubEndpoints DownloadFixture::hub_endpoints() const {
  const std::string official = "http://127.0.0.1:" + std::to_string(port_);
  const std::string mirror = "http://127.0.0.1:" + std::to_string(mirror_port_);
  HubEndpoints e;
  e.official = official;
  e.official_cdn = official;
  e.mirror = mirror;
  e.mirror_cdn = mirror;
  // The fixture reports no port for modelscope, so a fixed loopback address stands here and
  // requests to it stay on this machine.
  e.modelscope = "http://127.0.0.1:9";
  return e;
}

std::string DownloadFixture::hub_endpoints_setting() const {
  const HubEndpoints e = hub_endpoints();
  return nlohmann::json{{"official", e.official},
                        {"official_cdn", e.official_cdn},
                        {"mirror", e.mirror},
                        {"mirror_cdn", e.mirror_cdn},
                        {"modelscope", e.modelscope}}
      .dump();
}

void DownloadFixture::add_repo(const nlohmann::json& repo) { call("POST", "/_control/repo", repo); }

void DownloadFixture::set_hub_faults(const nlohmann::json& faults) { call("POST", "/_control/hub", faults); }

void DownloadFixture::start(std::vector<std::string> args) {
  std::string script = std::string(NORVIX_TEST_SOURCE_DIR) + "/tests/support/download_fixture.py";
  std::string python = python_path();
  // The list is a full argv: the program name first, then the script, then the mode flags given by
  // the constructor.
  args.insert(args.begin(), {python, script});
  StartedProgram started = start_program(python, std::move(args));
  pid_ = started.pid;
  const std::string& line = started.first_line;
  // "PORT <n>", then " TLS <n> PROXY <n>" in TLS mode.
  std::istringstream words(line);
  std::string word;
  int value = 0;
  // Reads word and number pairs: "PORT 4000 TLS 4001 PROXY 4002" sets three ports. Unknown words
  // are passed over, and the loop ends at the first word not followed by a number.
  while (words >> word >> value) {
    if (word == "PORT") port_ = value;
    if (word == "TLS") tls_port_ = value;
    if (word == "PROXY") proxy_port_ = value;
    if (word == "MIRROR") mirror_port_ = value;
  }
  // 0 is the member's initial value, so it means that no PORT pair was read; the line is shown
  // because it may hold the child's message.
  if (port_ == 0) throw std::runtime_error("download fixture did not start: " + line);
}

DownloadFixture::~DownloadFixture() {
  // The guard matters because kill() with -1 would signal every process this user may signal.
  // SIGKILL cannot be caught, so the wait that follows is short, and it keeps the child from
  // staying a zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string DownloadFixture::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/files/" + name;
}

// Uses the name localhost, which the generated certificate covers. The port is 0 outside TLS mode.
std::string DownloadFixture::tls_url(const std::string& name) const {
  return "https://localhost:" + std::to_string(tls_port_) + "/files/" + name;
}

std::string DownloadFixture::proxy_url() const { return "http://127.0.0.1:" + std::to_string(proxy_port_); }

std::vector<std::string> DownloadFixture::proxy_connects() const {
  return call("GET", "/_control/proxy_log", nullptr).get<std::vector<std::string>>();
}

// Makes a new curl handle per call. The body is sent for POST alone, so GET callers pass nullptr.
// A transport failure throws; the HTTP status is not examined, and an answer that is not JSON
// throws from the parser.
nlohmann::json DownloadFixture::call(const std::string& method, const std::string& path,
                                     const nlohmann::json& body) const {
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  std::string payload = body.dump();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Ignores proxy variables in the environment, so control calls go straight to the fixture even
  // while a test sets a proxy.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the text, so payload must live until the transfer
    // ends. The option also turns the request into a POST.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  // The transfer uses the header list, so it is freed after curl_easy_perform, and for GET too,
  // where it was built but not set.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error("fixture control call failed: " + path);
  return nlohmann::json::parse(answer);
}

// The name argument replaces any "name" already in the spec.
void DownloadFixture::add_file(const std::string& name, nlohmann::json spec) {
  spec["name"] = name;
  call("POST", "/_control/file", spec);
}

void DownloadFixture::patch_file(const std::string& name, nlohmann::json switches) {
  switches["name"] = name;
  call("POST", "/_control/patch", switches);
}

// The log gives null for a header that was not sent; it becomes an empty string here.
std::vector<FixtureRequest> DownloadFixture::requests() const {
  std::vector<FixtureRequest> out;
  for (const auto& r : call("GET", "/_control/log", nullptr)) {
    out.push_back({r["method"].get<std::string>(), r["path"].get<std::string>(),
                   r["range"].is_string() ? r["range"].get<std::string>() : "",
                   r["if_range"].is_string() ? r["if_range"].get<std::string>() : "", r["status"].get<int>(),
                   r["port"].get<int>(), r["query"].get<std::string>()});
  }
  return out;
}

std::vector<FixtureRequest> DownloadFixture::requests_for(const std::string& name) const {
  std::vector<FixtureRequest> out;
  for (auto& r : requests()) {
    // The query is a separate field, so requests that differ just in their query all match.
    if (r.path == "/files/" + name) out.push_back(r);
  }
  return out;
}

std::vector<std::string> DownloadFixture::held() const {
  return call("GET", "/_control/held", nullptr).get<std::vector<std::string>>();
}

void DownloadFixture::clear_log() { call("POST", "/_control/clear_log", nlohmann::json::object()); }

std::string DownloadFixture::sha256(const std::string& name) const {
  // Escaping keeps a space or "&" in the name from breaking the query: "a b" is sent as "a%20b".
  // The buffer belongs to libcurl, so it is copied and then given back with curl_free.
  char* escaped = curl_easy_escape(nullptr, name.c_str(), static_cast<int>(name.size()));
  const std::string query(escaped);
  curl_free(escaped);
  return call("GET", "/_control/sha256?name=" + query, nullptr)["sha256"].get<std::string>();
}

FixtureCertificate make_self_signed_certificate(const std::filesystem::path& dir) {
  FixtureCertificate made{dir / "fixture-cert.pem", dir / "fixture-key.pem"};
  // -nodes leaves the key unencrypted, so the server can load it without a passphrase. The
  // alternative names cover both the host name and the address used in fixture URLs.
  ProgramRun run = run_program("/usr/bin/openssl",
                               {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                                "-keyout", made.key.string(), "-out", made.cert.string()});
  if (run.exit_code != 0) throw std::runtime_error("openssl could not make a certificate: " + run.err);
  return made;
}

std::string sha256_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  while (in) {
    // The last block is usually short and ends the stream, yet gcount() still tells how much
    // arrived, so it is hashed before the loop tests the stream again: 100000 bytes are taken as
    // 65536 and 34464.
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  // Two hex digits and the terminating null; byte 10 becomes "0a".
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

}  // namespace norvix::test
