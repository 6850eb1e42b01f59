/*
 * Runs the remote HTTPS server, certificate issuance and automatic renewal behind one shared state
 * object. Front-end operations change that state and then answer with a fresh status, and the
 * status itself is what triggers a due renewal. A successful issuance swaps its certificate into
 * the running server through the shared TLS slot. Where locks nest, ops_mu_ or acme_lock_ is taken
 * first and mu_ inside it. Slow work such as lookups, file access and draining runs without mu_,
 * on values copied or moved out under it.
 */
#include "remote/remote_access.h"

#include "base/log.h"
#include "remote/tls_files.h"
#include "server/api_server.h"
#include "server/http/tls_server.h"
#include "server/local_server_runner.h"

namespace norvix {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "tarvel::commands::remote_access";

bool both_files_exist(const TlsFilePaths& files) {
  std::error_code ec;
  return std::filesystem::exists(files.fullchain, ec) && std::filesystem::exists(files.privkey, ec);
}

// Builds the API state over the shared handles and serves it over TLS.
asio::awaitable<Status<std::string>> serve_remote_api(TcpListener listener, ServerHandles handles,
                                                      std::shared_ptr<TlsContextSlot> tls, ShutdownSignal signal,
                                                      TransportOptions transport) {
  auto state = build_server_state(std::move(handles));
  auto service = std::make_shared<const HttpService>(build_router(state));
  co_return co_await serve_https(std::move(listener), std::move(service), std::move(tls), std::move(signal),
                               transport);
}

}  // namespace

// lookups_ reads the member deps_, not the parameter, which has been moved from by then. This
// relies on deps_ being declared before lookups_ in the class.
RemoteAccessState::RemoteAccessState(std::filesystem::path data_dir, ServerHandles handles, RemoteAccessDeps deps)
    : data_dir_(std::move(data_dir)), handles_(std::move(handles)), deps_(std::move(deps)), lookups_(deps_.lookups) {}

// The renewal handle is moved out under mu_ but joined without it, because the renewal thread
// locks mu_ to record its outcome and clear its flag. Joining with the lock held would deadlock.
RemoteAccessState::~RemoteAccessState() {
  stop_running_server();
  std::thread renewal;
  {
    std::lock_guard lock(mu_);
    renewal = std::move(renewal_);
  }
  if (renewal.joinable()) renewal.join();
}

void RemoteAccessState::restore_config(RemoteAccessConfig config, std::optional<std::string> problem) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
  config_problem_ = std::move(problem);
}

RemoteAccessConfig RemoteAccessState::config() {
  std::lock_guard lock(mu_);
  return config_;
}

// Absent for a clock set before 1970, where the cast to unsigned would turn a negative count into
// a huge one.
std::optional<std::uint64_t> RemoteAccessState::unix_now() const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(deps_.now().time_since_epoch()).count();
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs);
}

void RemoteAccessState::reap_ended_locked() {
  if (server_ && server_->ended()) {
    // The serve task ended by itself (it logged why): the server is stopped.
    server_.reset();
    tls_.reset();
    bound_port_ = 0;
  }
}

// Reaping first makes a server whose task ended by itself count as stopped here, instead of
// reporting its old port.
std::optional<std::uint16_t> RemoteAccessState::listening_port() {
  std::lock_guard lock(mu_);
  reap_ended_locked();
  if (!server_) return std::nullopt;
  return bound_port_;
}

nlohmann::ordered_json RemoteAccessState::status() {
  RemoteAccessConfig config;
  nlohmann::ordered_json out;
  {
    std::lock_guard lock(mu_);
    reap_ended_locked();
    config = config_;
    out["config"] = to_json(config_);
    out["certificate"] = nullptr;
    out["httpsRunning"] = server_ != nullptr;
    out["dnsIpv4"] = nlohmann::ordered_json::array();
    out["publicIpv4"] = nullptr;
    out["lastError"] = last_error_ ? nlohmann::ordered_json(*last_error_) : nlohmann::ordered_json(nullptr);
    out["lastIssuedAt"] = last_issued_at_ ? nlohmann::ordered_json(*last_issued_at_) : nlohmann::ordered_json(nullptr);
    out["configReadError"] =
        config_problem_ ? nlohmann::ordered_json(*config_problem_) : nlohmann::ordered_json(nullptr);
  }
  // Only a probe: the lock is given back at once, so a status does not wait for an issuance. The
  // calling thread must not hold acme_lock_ already, since try_lock on a mutex it owns is
  // undefined; request_certificate gets here after run_issuance has released it.
  const bool free = acme_lock_.try_lock();
  if (free) acme_lock_.unlock();
  out["acmeInProgress"] = !free;

  // From here on mu_ is free, so a slow file read or DNS lookup does not hold up other callers.
  // The domain comes from the copy taken above, which keeps the answers consistent with the
  // "config" already in the output.
  const auto chain = remote_tls_file_paths(data_dir_).fullchain;
  if (auto cert = deps_.read_certificate(chain, deps_.now())) out["certificate"] = to_json(*cert);
  const auto answers = lookups_.lookup(normalize_remote_domain(config.domain));
  out["dnsIpv4"] = answers.dns_ipv4;
  if (answers.public_ipv4) out["publicIpv4"] = *answers.public_ipv4;
  maybe_start_renewal(config);
  return out;
}

std::string RemoteAccessState::explain_dns() {
  const auto domain = normalize_remote_domain(config().domain);
  if (domain.empty()) return "请先保存域名";
  const auto answers = lookups_.lookup(domain);
  std::string addresses;
  for (const auto& a : answers.dns_ipv4) addresses += (addresses.empty() ? "" : ", ") + a;
  return "域名: " + domain + "\n" + "解析到的 IPv4: " + (addresses.empty() ? "(无)" : addresses) + "\n" +
         "本机出口公网 IP（参考）: " + answers.public_ipv4.value_or("(未知)") + "\n" + "\n请在 DNS 控制台添加 A 记录，将 " +
         domain + " 指向你的公网 IP；HTTP-01 需从互联网访问本机 80 端口。\n";
}

void RemoteAccessState::maybe_start_renewal(const RemoteAccessConfig& config) {
  if (!config.auto_renew) return;
  const auto chain = remote_tls_file_paths(data_dir_).fullchain;
  const auto cert = deps_.read_certificate(chain, deps_.now());
  // Renewal starts at 30 days remaining or fewer, not at 31. Without a readable certificate
  // nothing starts, so the first one has to be requested explicitly.
  if (!cert || cert->days_remaining > kRenewWithinDays) return;
  const std::uint64_t now = unix_now().value_or(0);
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    // With a last attempt at 10000, a status at 13599 gives 3599 and returns, while one at 13600
    // may start a renewal. A clock set back, or one with no valid time, gives 0 instead of
    // wrapping around. The attempt is stamped before it runs, so a failure also waits out the
    // interval.
    const std::uint64_t since = now > last_auto_renew_at_ ? now - last_auto_renew_at_ : 0;
    if (since < static_cast<std::uint64_t>(kAutoRenewInterval.count()) || renewal_running_) return;
    last_auto_renew_at_ = now;
    renewal_running_ = true;
    // Assigning to a std::thread that is still joinable terminates the process, so the old handle
    // must be moved out first. It is joined below, after mu_ is released.
    finished = std::move(renewal_);  // an earlier renewal that has ended
    renewal_ = std::thread([this, config] {
      log::info(kLogTarget, "自动续期 Let's Encrypt…");
      const auto outcome = run_issuance(config);
      if (!outcome) log::error(kLogTarget, "自动续期失败: " + outcome.error().to_string());
      // The flag changes under mu_, so whoever sees it false there knows the earlier thread has
      // nothing left to do but exit.
      std::lock_guard done(mu_);
      renewal_running_ = false;
    });
  }
  if (finished.joinable()) finished.join();
}

// Both the manual request and the background renewal come through here. The lock also covers
// after_issuance, so outcomes are recorded in the order the issuances ran.
Status<> RemoteAccessState::run_issuance(const RemoteAccessConfig& config) {
  std::lock_guard acme(acme_lock_);
  auto outcome = deps_.issue_certificate ? deps_.issue_certificate(config)
                                         : Status<>(Err{AppError::internal("no certificate issuer")});
  after_issuance(outcome);
  return outcome;
}

void RemoteAccessState::after_issuance(const Status<>& outcome) {
  std::shared_ptr<TlsContextSlot> tls;
  {
    std::lock_guard lock(mu_);
    // A failure leaves last_issued_at_ alone, so a status can show the last success beside the
    // newer error.
    if (!outcome) {
      last_error_ = outcome.error().to_string();
      return;
    }
    // The shared copy keeps the slot alive if a stop resets tls_ while the new files are being
    // loaded.
    tls = tls_;
  }
  // A running server serves the new pair to its next connections; the old
  // one stays when the new files cannot be loaded. The issuance is reported
  // only after that, so a status showing it means new connections see it.
  if (tls) {
    const auto [chain, key] = remote_tls_file_paths(data_dir_);
    auto pair = load_tls_pem_files(chain, key);
    auto replaced = pair ? tls->replace(pair->chain, pair->key) : Status<std::string>(Err{pair.error()});
    if (!replaced) {
      log::error(kLogTarget, "续期后的证书未能加载，继续使用旧证书: " + replaced.error());
    } else {
      log::info(kLogTarget, "公网 HTTPS API 已换用新证书");
    }
  }
  std::lock_guard lock(mu_);
  last_error_.reset();
  last_issued_at_ = unix_now();
}

Result<nlohmann::ordered_json> RemoteAccessState::request_certificate() {
  if (auto issued = run_issuance(config()); !issued) return Err{issued.error()};
  return status();
}

Result<nlohmann::ordered_json> RemoteAccessState::save_config(const RemoteAccessConfigPatch& patch) {
  {
    // Held from the check for a running server until the new configuration is taken, so a start
    // cannot slip in between and bind the old port. The scope ends before status(), which locks
    // mu_ itself; std::mutex is not recursive.
    std::lock_guard ops(ops_mu_);
    RemoteAccessConfig next;
    {
      std::lock_guard lock(mu_);
      reap_ended_locked();
      if (server_) return Err{AppError::invalid_argument("请先停止公网 HTTPS 服务后再修改配置")};
      next = config_;
    }
    if (patch.domain) next.domain = *patch.domain;
    if (patch.acme_email) next.acme_email = *patch.acme_email;
    if (patch.use_staging) next.use_staging = *patch.use_staging;
    if (patch.auto_renew) next.auto_renew = *patch.auto_renew;
    if (patch.https_port) next.https_port = *patch.https_port;
    if (patch.enabled) next.enabled = *patch.enabled;
    next.domain = normalize_remote_domain(next.domain);
    if (next.https_port == 0) return Err{AppError::invalid_argument("HTTPS 端口不能为 0")};
    // The file first: a failed write changes nothing. A stored file that
    // could not be read is kept beside the new one, never overwritten.
    if (auto kept = keep_unreadable_remote_access_config(data_dir_); !kept) return Err{kept.error()};
    if (auto written = write_remote_access_config(data_dir_, next); !written) return Err{written.error()};
    std::lock_guard lock(mu_);
    config_ = std::move(next);
    config_problem_.reset();
  }
  return status();
}

Status<> RemoteAccessState::start_running_server() {
  std::lock_guard ops(ops_mu_);
  std::uint16_t port = 0;
  {
    std::lock_guard lock(mu_);
    reap_ended_locked();
    // Already running counts as success, so the caller still receives a normal status.
    if (server_) return {};
    port = config_.https_port;
  }
  const auto files = remote_tls_file_paths(data_dir_);
  // Checked ahead of loading so that a certificate not yet issued gives "not found" with advice to
  // request one, not a load error.
  if (!both_files_exist(files)) return Err{AppError::not_found("未找到证书文件，请先申请 Let's Encrypt 证书")};
  auto pair = load_tls_pem_files(files.fullchain, files.privkey);
  if (!pair) return Err{AppError::io("加载 TLS 证书: " + pair.error())};
  auto tls = TlsContextSlot::create(pair->chain, pair->key);
  if (!tls) return Err{AppError::io("加载 TLS 证书: " + tls.error())};

  // Bound before the answer: a taken or forbidden port is the answer.
  const std::string address = deps_.listen_host + ":" + std::to_string(port);
  std::uint16_t bound = 0;
  auto started = start_server_task(
      [&](asio::io_context& ioc, ShutdownSignal signal) -> Result<asio::awaitable<Status<std::string>>, std::string> {
        auto listener = TcpListener::bind(ioc, deps_.listen_host, port);
        if (!listener) return Err{listener.error()};
        bound = listener->port();
        // The coroutine takes its parameters by value, so its frame owns them once this lambda and
        // the locals it references are gone. The slot is passed as a copy because the same one
        // goes into tls_ below, where after_issuance finds it to swap certificates.
        return serve_remote_api(std::move(*listener), handles_, *tls, std::move(signal), deps_.transport);
      },
      std::string(kLogTarget), "HTTPS API 服务退出: ");
  if (!started) return Err{AppError::io("无法绑定 " + address + "（端口可能被占用或未授权）: " + started.error())};
  {
    std::lock_guard lock(mu_);
    server_ = std::move(*started);
    tls_ = std::move(*tls);
    bound_port_ = bound;
  }
  log::info(kLogTarget, "公网 HTTPS API 已监听 " + deps_.listen_host + ":" + std::to_string(bound));
  return {};
}

Result<nlohmann::ordered_json> RemoteAccessState::start_server() {
  if (auto started = start_running_server(); !started) return Err{started.error()};
  return status();
}

// Moving server_ out under mu_ makes a status report the server as stopped at once, while the
// drain goes on without that lock. ops_mu_ stays held throughout, so a start or save waits until
// the old task has been dealt with. With no server running this does nothing, which lets the
// destructor call it unconditionally.
void RemoteAccessState::stop_running_server() {
  std::lock_guard ops(ops_mu_);
  std::unique_ptr<RunningServer> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
    tls_.reset();
    bound_port_ = 0;
  }
  if (!server) return;
  server->request_stop();
  const auto limit = server_stop_wait(deps_.stop_limit);
  if (!server->wait_for(limit)) {
    log::warn(kLogTarget, "公网 HTTPS API did not stop in time",
              {{"limit_ms", static_cast<std::int64_t>(limit.count())}});
  }
  server.reset();  // waits for a task still running (bounded), never leaves it without its context
  log::info(kLogTarget, "公网 HTTPS API 已停止");
}

nlohmann::ordered_json RemoteAccessState::stop_server() {
  stop_running_server();
  return status();
}

}  // namespace norvix
