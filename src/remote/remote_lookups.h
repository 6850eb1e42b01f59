// The two network lookups of a remote-access status: the IPv4 addresses the
// configured domain resolves to, and this machine's public IPv4 address. The
// page asks for a status every few seconds, so answers are cached (a failure
// for less time), callers that come while a lookup runs share it, and the two
// run at once. A new domain drops the cached answer of the old one.
//
// Any thread may call `lookup`; it blocks until both answers are in.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote/remote_settings.h"

namespace norvix {

// The system resolver's IPv4 answers for (domain, 443), dotted, sorted and
// without duplicates; none for an empty domain, an error or after `timeout`
// (which is logged as a warning).
std::vector<std::string> resolve_domain_ipv4(const std::string& domain, std::chrono::milliseconds timeout);

struct RemoteLookupFunctions {
  std::function<std::vector<std::string>(const std::string& domain)> resolve_ipv4;
  std::function<std::optional<std::string>()> public_ipv4;
  std::function<std::chrono::system_clock::time_point()> now;
  std::chrono::seconds answer_ttl{60};
  std::chrono::seconds failure_ttl{10};  // an empty DNS answer, an unknown public address
};

// The system resolver (8 s) and the settings' public-IP service.
RemoteLookupFunctions system_remote_lookups(const RemoteSettings& settings);

struct RemoteLookupAnswers {
  std::vector<std::string> dns_ipv4;
  std::optional<std::string> public_ipv4;
};

class RemoteLookups {
 public:
  explicit RemoteLookups(RemoteLookupFunctions functions);
  ~RemoteLookups();  // waits for lookups still running
  RemoteLookupAnswers lookup(const std::string& domain);

 private:
  // When a lookup's answer came, and whether it was a failure.
  struct Outcome {
    std::mutex mu;
    std::optional<std::chrono::system_clock::time_point> done_at;  // unset while in flight
    bool failed = false;
  };
  template <class T>
  struct Entry {
    std::string key;
    std::shared_future<T> answer;
    std::shared_ptr<Outcome> outcome;
  };
  // The cached or shared answer for `key`, else a new lookup; an answer it
  // replaces goes to `retired`, to be let go outside the lock (letting go of
  // the last handle of a running lookup waits for it).
  template <class T, class Fetch, class Failed>
  std::shared_future<T> get(Entry<T>& entry, const std::string& key, Fetch fetch, Failed failed,
                            std::shared_future<T>& retired);

  RemoteLookupFunctions fn_;
  std::mutex mu_;
  Entry<std::vector<std::string>> dns_;
  Entry<std::optional<std::string>> public_ip_;
};

}  // namespace norvix
