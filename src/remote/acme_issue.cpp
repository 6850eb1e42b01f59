#include "remote/acme_issue.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "remote/acme_account.h"
#include "remote/acme_client.h"
#include "remote/certificate_files.h"
#include "remote/http01_server.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr const char* kLogTarget = "tarvel::commands::remote_access";

// "pending" -> "Pending": status names as the messages show them.
std::string status_name(std::string_view status) {
  std::string out(status);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

AppError network(std::string_view step, const std::string& why) {
  return AppError::network(std::string(step) + why);
}

struct PendingChallenge {
  std::string url;
  std::string token;
  std::string key_authorization;
};

class Issuance {
 public:
  Issuance(const RemoteSettings& settings, const fs::path& data_dir, std::string domain, const AcmeWaits& waits)
      : settings_(settings),
        data_dir_(data_dir),
        domain_(std::move(domain)),
        waits_(waits),
        deadline_(waits.now() + settings.issuance_deadline),
        client_deadline_(std::chrono::steady_clock::now() + settings.issuance_deadline) {}

  Status<AppError> run(const std::string& email, bool use_staging) {
    const std::string& directory =
        use_staging ? settings_.acme_staging_directory_url : settings_.acme_directory_url;
    auto client = open_acme_account(settings_, data_dir_, directory, email, client_deadline_);
    if (!client) return Err(network("ACME 账户: ", client.error()));
    client_.emplace(std::move(*client));

    auto order = client_->new_order(domain_);
    if (!order) return Err(network("创建订单失败: ", order.error()));
    auto challenge = pending_challenge(*order);
    if (!challenge) return Err(challenge.error());
    if (*challenge) {
      auto ready = validate(**challenge, order->url);
      if (!ready) return Err(ready.error());
      order = std::move(*ready);
    } else if (order->status != "ready") {
      auto again = client_->fetch_order(order->url);
      if (!again) return Err(network("刷新订单: ", again.error()));
      if (again->status != "ready") return Err(network("订单未就绪: ", status_name(again->status)));
      order = std::move(*again);
    }
    return finish(*order);
  }

 private:
  // The first pending authorization's HTTP-01 challenge; none when every
  // authorization is already valid.
  Result<std::optional<PendingChallenge>> pending_challenge(const AcmeOrder& order) {
    for (const auto& url : order.authorizations) {
      auto authz = client_->fetch_authorization(url);
      if (!authz) return Err(network("授权信息: ", authz.error()));
      if (authz->status == "valid") continue;
      if (authz->status != "pending") return Err(network("授权状态异常: ", status_name(authz->status)));
      auto http01 = std::find_if(authz->challenges.begin(), authz->challenges.end(),
                                 [](const AcmeChallenge& c) { return c.type == "http-01"; });
      if (http01 == authz->challenges.end()) return Err(AppError::network("未找到 HTTP-01 挑战"));
      return std::optional<PendingChallenge>(
          PendingChallenge{http01->url, http01->token, client_->key_authorization(http01->token)});
    }
    return std::optional<PendingChallenge>();
  }

  // Serves the key authorization, tells the CA, and polls the order until it
  // is ready; the listener is stopped on every way out.
  Result<AcmeOrder> validate(const PendingChallenge& challenge, const std::string& order_url) {
    auto server = Http01Server::start(settings_.http01_listen, challenge.token, challenge.key_authorization);
    if (!server) {
      const std::string port = std::to_string(parse_listen_address(settings_.http01_listen).value_or({"", 80}).second);
      return Err(AppError::io("无法绑定 " + port + " 端口进行 HTTP-01 校验（Linux 需 root 或 CAP_NET_BIND_SERVICE）: " +
                              server.error()));
    }
    waits_.sleep(kChallengeListenerSettle);
    if (auto told = client_->respond_to_challenge(challenge.url); !told) {
      return Err(network("提交挑战: ", told.error()));
    }
    milliseconds delay = kFirstOrderPollDelay;
    for (int polls = 1;; ++polls) {
      if (waits_.now() + delay > deadline_) return Err(AppError::timeout("等待证书订单就绪超时"));
      waits_.sleep(delay);
      auto order = client_->fetch_order(order_url);
      if (!order) return Err(network("轮询订单: ", order.error()));
      if (order->status == "ready" || order->status == "invalid") {
        server->stop();
        if (order->status == "invalid") {
          return Err(AppError::validation("域名验证失败：请确认 DNS 指向本机且 80 端口可从公网访问"));
        }
        return std::move(*order);
      }
      if (polls >= kMaxOrderPolls) return Err(AppError::timeout("等待证书订单就绪超时"));
      delay = std::min(delay * 2, kMaxOrderPollDelay);
    }
  }

  // Finalize with a new key, fetch the chain, install the pair.
  Status<AppError> finish(const AcmeOrder& ready) {
    auto key = AcmeKey::generate();
    if (!key) return Err(AppError::internal(key.error()));
    auto csr = csr_for_domain(*key, domain_);
    if (!csr) return Err(AppError::internal(csr.error()));
    auto order = client_->finalize(ready, *csr);
    if (!order) return Err(network("finalize: ", order.error()));
    auto chain = fetch_chain(std::move(*order));
    if (!chain) return Err(network("拉取证书: ", chain.error()));
    const std::string key_pem = key->pkcs8_pem();
    if (auto usable = check_certificate_pair(*chain, key_pem, domain_); !usable) {
      return Err(network("拉取证书: ", usable.error()));
    }
    if (auto installed = install_certificate_pair(data_dir_, *chain, key_pem, domain_); !installed) {
      return Err(AppError::io(installed.error()));
    }
    log::info(kLogTarget, "Let's Encrypt 证书已写入 " + remote_tls_file_paths(data_dir_).fullchain.string());
    return {};
  }

  // Waits for the finalized order's certificate under its own deadline.
  Result<std::string, std::string> fetch_chain(AcmeOrder order) {
    const SteadyTime deadline = std::min(waits_.now() + settings_.certificate_deadline, deadline_);
    client_->set_deadline(std::min(client_deadline_, std::chrono::steady_clock::now() + settings_.certificate_deadline));
    for (;;) {
      if (order.status == "valid") {
        if (!order.certificate) return Err(std::string("the valid order names no certificate"));
        return client_->fetch_certificate(*order.certificate);
      }
      if (order.status == "invalid") return Err(std::string("the order became invalid"));
      const milliseconds wait = std::max<milliseconds>(kCertificateRetryDelay, order.retry_after.value_or(std::chrono::seconds(0)));
      if (waits_.now() + wait > deadline) {
        return Err("no certificate within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings_.certificate_deadline).count()) +
                   " s (order " + order.status + ")");
      }
      waits_.sleep(wait);
      auto next = client_->fetch_order(order.url);
      if (!next) return Err(next.error());
      order = std::move(*next);
    }
  }

  const RemoteSettings& settings_;
  const fs::path& data_dir_;
  const std::string domain_;
  const AcmeWaits& waits_;
  const SteadyTime deadline_;         // on the waits' clock
  const SteadyTime client_deadline_;  // the same, on the real clock the requests run by
  std::optional<AcmeClient> client_;
};

}  // namespace

AcmeWaits AcmeWaits::real() {
  return {[] { return std::chrono::steady_clock::now(); }, [](milliseconds d) { std::this_thread::sleep_for(d); }};
}

Status<AppError> acme_issue_certificate(const RemoteSettings& settings, const fs::path& data_dir,
                                        const AcmeIssueRequest& request, const AcmeWaits& waits) {
  const std::string domain(trim(request.domain));
  if (domain.empty()) return Err(AppError::invalid_argument("请填写域名"));
  const std::string email(trim(request.acme_email));
  if (email.empty() || email.find('@') == std::string::npos) {
    return Err(AppError::invalid_argument("请填写有效的 ACME 邮箱"));
  }
  return Issuance(settings, data_dir, domain, waits).run(email, request.use_staging);
}

}  // namespace norvix
