// RemoteAccessState: remote access as the desktop front end configures and
// inspects it: the stored configuration, the outcome of the last issuance,
// the issuance lock, and the remote HTTPS server (which serves the local
// server's handles over TLS with the certificate in "remote_ssl").
//
// One instance per GUI process, shared by std::shared_ptr. Every operation is
// safe from any thread and blocks (file writes, lookups, binding, a bounded
// wait for the server task): callers run them on the blocking pool. Save,
// start and stop are serialised; an issuance holds its own lock for the whole
// run, and a status only probes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "remote/certificate_info.h"
#include "remote/remote_access_config.h"
#include "remote/remote_lookups.h"
#include "server/local_server_control.h"
#include "server/http/server.h"
#include "server/server_state.h"

namespace norvix {

class TlsContextSlot;

inline constexpr std::int64_t kRenewWithinDays = 30;
inline constexpr std::chrono::seconds kAutoRenewInterval{3600};

struct RemoteAccessDeps {
  RemoteLookupFunctions lookups;
  // The summary of "fullchain.pem" as of a time; absent when missing or not a certificate.
  std::function<std::optional<RemoteCertificateInfo>(const std::filesystem::path&,
                                                     std::chrono::system_clock::time_point)>
      read_certificate = [](const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
        return read_remote_certificate_info(path, now);
      };
  // One issuance for the configuration, writing "remote_ssl"; run under the issuance lock.
  std::function<Status<>(const RemoteAccessConfig&)> issue_certificate;
  // The wall clock (Unix seconds of lastIssuedAt and the renewal interval).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // How long a stop waits for the server's bounded drain.
  std::chrono::milliseconds stop_limit = kServerTaskEndBound;
  // The address the server listens on (all IPv4 interfaces).
  std::string listen_host = "0.0.0.0";
  // The bounds the server holds its clients to.
  TransportOptions transport;
};

struct RemoteSettings;

// The live dependencies: the system resolver, the settings' public-IP service,
// and an ACME issuance with `settings` into `data_dir`'s "remote_ssl" for each
// configuration (the wall clock and real waits).
RemoteAccessDeps live_remote_access_deps(const RemoteSettings& settings, const std::filesystem::path& data_dir);

class RemoteAccessState {
 public:
  // `handles`: the local server's (served ids, engine manager, store, usage
  // analytics, key manager, admission set).
  RemoteAccessState(std::filesystem::path data_dir, ServerHandles handles, RemoteAccessDeps deps);
  ~RemoteAccessState();  // stops the server, waits for a renewal still running
  RemoteAccessState(const RemoteAccessState&) = delete;
  RemoteAccessState& operator=(const RemoteAccessState&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // Start-up restore of the stored configuration; `problem` says why the file
  // could not be read whole (the status shows it until a save replaces it).
  void restore_config(RemoteAccessConfig config, std::optional<std::string> problem = std::nullopt);
  RemoteAccessConfig config();

  // The RemoteAccessStatus JSON; may start a background renewal. Never fails.
  nlohmann::ordered_json status();
  // Four lines on pointing the domain here: the domain, its IPv4 addresses,
  // this machine's public address, what to add at the DNS provider; "请先保存域名"
  // without a domain (and without a lookup).
  std::string explain_dns();
  // Validates, moves a file that could not be read aside, writes
  // "remote_access.json", then takes the new configuration.
  Result<nlohmann::ordered_json> save_config(const RemoteAccessConfigPatch& patch);
  // Runs an issuance now (waiting for one in progress) and records its outcome.
  Result<nlohmann::ordered_json> request_certificate();
  // Binds 0.0.0.0:httpsPort and serves over TLS; a second start does nothing.
  Result<nlohmann::ordered_json> start_server();
  // Stops the server (bounded drain); never fails.
  nlohmann::ordered_json stop_server();

  // The port the running server listens on (absent when stopped).
  std::optional<std::uint16_t> listening_port();

 private:
  Status<> run_issuance(const RemoteAccessConfig& config);
  void after_issuance(const Status<>& outcome);
  void maybe_start_renewal(const RemoteAccessConfig& config);
  Status<> start_running_server();
  void stop_running_server();
  void reap_ended_locked();  // caller holds mu_
  std::optional<std::uint64_t> unix_now() const;

  const std::filesystem::path data_dir_;
  const ServerHandles handles_;
  const RemoteAccessDeps deps_;
  RemoteLookups lookups_;

  std::mutex ops_mu_;    // serialises save, start and stop
  std::mutex acme_lock_;  // held for a whole issuance
  std::mutex mu_;        // guards the members below; never held across a wait
  RemoteAccessConfig config_;
  std::optional<std::string> config_problem_;  // why the stored file could not be read whole
  std::optional<std::uint64_t> last_issued_at_;
  std::optional<std::string> last_error_;
  std::uint64_t last_auto_renew_at_ = 0;
  std::unique_ptr<RunningServer> server_;
  std::shared_ptr<TlsContextSlot> tls_;
  std::uint16_t bound_port_ = 0;
  std::thread renewal_;
  bool renewal_running_ = false;
};

}  // namespace norvix
