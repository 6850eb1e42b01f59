// One certificate issuance over ACME HTTP-01 for the remote-access domain:
// the account (reused only when it belongs to the directory chosen now), the
// order, its authorizations, the challenge answered by a temporary listener,
// the order polled until ready, finalize with a new P-256 key, the
// certificate fetched, and the pair installed in "remote_ssl".
//
// Blocking (libcurl and the listener's own thread): run it on the blocking
// pool. It touches no shared state; the caller holds the issuance lock and
// records the outcome. Every wait ends: each request has the settings'
// time-outs, the certificate fetch its deadline, the whole run another.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "remote/remote_settings.h"

namespace norvix {

// Order refreshes before giving up, and their delays: 0.5 s doubling to 8 s.
inline constexpr int kMaxOrderPolls = 25;
inline constexpr std::chrono::milliseconds kFirstOrderPollDelay{500};
inline constexpr std::chrono::milliseconds kMaxOrderPollDelay{8'000};
// Time given to the challenge listener before the CA is told to validate.
inline constexpr std::chrono::milliseconds kChallengeListenerSettle{300};
// Between two looks at an order being processed after finalize (a longer
// Retry-After of the CA wins, within its bound).
inline constexpr std::chrono::milliseconds kCertificateRetryDelay{1'000};

// What an issuance takes from the remote-access configuration.
struct AcmeIssueRequest {
  std::string domain;  // already normalized
  std::string acme_email;
  bool use_staging = true;
};

// The clock and sleeper of the issuance's own waits (polling, the certificate
// fetch, the deadlines); tests pass fakes that record and advance.
struct AcmeWaits {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;

  static AcmeWaits real();
};

// Success, or the failing step's error (InvalidArgument, Network, Io,
// ValidationError, Timeout, Internal) with its message.
Status<AppError> acme_issue_certificate(const RemoteSettings& settings, const std::filesystem::path& data_dir,
                                        const AcmeIssueRequest& request, const AcmeWaits& waits = AcmeWaits::real());

}  // namespace norvix
