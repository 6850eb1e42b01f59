/*
 * Answers a status request from two independent slots, one for the domain's addresses and one for
 * the public address, each holding the key, a shared future and the outcome of its latest lookup.
 * A caller takes or starts both futures under one mutex, then waits for them with the mutex
 * released. The lookups run on threads of their own and record when they finished, which decides
 * how long the next callers may reuse the answer. The system resolver gets a further detached
 * thread, so that its wait can be cut short.
 */
#include "remote/remote_lookups.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <thread>

#include "base/log.h"
#include "remote/public_ip.h"

namespace norvix {
namespace {

constexpr std::string_view kLogTarget = "tarvel::commands::remote_access";
constexpr auto kDnsTimeout = std::chrono::seconds(8);

// Shared by the waiting caller and the detached resolver thread; each holds a reference, so the
// job outlives whichever of them ends first.
struct ResolveJob {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::string> addresses;
};

std::vector<std::string> resolve_now(const std::string& domain) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(domain.c_str(), "443", &hints, &list) != 0) return out;
  for (auto* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  // Sorting first is what lets `unique` drop every duplicate, as it only compares neighbours; it
  // also makes the answer independent of the order the resolver gave.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::vector<std::string> resolve_domain_ipv4(const std::string& domain, std::chrono::milliseconds timeout) {
  if (domain.empty()) return {};
  // The system resolver cannot be interrupted: it runs on a thread of its own
  // that touches only its job, and is left to finish when the time is up.
  auto job = std::make_shared<ResolveJob>();
  // Both captures are copies: after a time-out the caller's stack is gone while this thread may
  // still be running.
  std::thread([job, domain] {
    auto addresses = resolve_now(domain);
    std::lock_guard lock(job->mu);
    job->addresses = std::move(addresses);
    job->done = true;
    job->cv.notify_all();
  }).detach();
  std::unique_lock lock(job->mu);
  // The predicate covers spurious wake-ups and a resolver that finished before the wait began.
  if (!job->cv.wait_for(lock, timeout, [&] { return job->done; })) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    log::warn(kLogTarget, "DNS 解析超时（" + std::to_string(secs) + "s）: " + domain);
    return {};
  }
  return job->addresses;
}

RemoteLookupFunctions system_remote_lookups(const RemoteSettings& settings) {
  RemoteLookupFunctions f;
  f.resolve_ipv4 = [](const std::string& domain) { return resolve_domain_ipv4(domain, kDnsTimeout); };
  f.public_ipv4 = [settings] { return lookup_public_ipv4(settings); };
  f.now = [] { return std::chrono::system_clock::now(); };
  return f;
}

RemoteLookups::RemoteLookups(RemoteLookupFunctions functions) : fn_(std::move(functions)) {}

RemoteLookups::~RemoteLookups() = default;

template <class T, class Fetch, class Failed>
std::shared_future<T> RemoteLookups::get(Entry<T>& entry, const std::string& key, Fetch fetch, Failed failed,
                                         std::shared_future<T>& retired) {
  // A default-constructed entry has no valid future, so the first call goes on to start a lookup
  // even when the key is the empty string.
  if (entry.answer.valid() && entry.key == key) {
    std::lock_guard lock(entry.outcome->mu);
    if (!entry.outcome->done_at) return entry.answer;  // in flight: shared
    const auto now = fn_.now();
    const auto ttl = entry.outcome->failed ? fn_.failure_ttl : fn_.answer_ttl;
    const auto done_at = *entry.outcome->done_at;
    // The wall clock can be set back, so an answer dated in the future counts as expired. With the
    // default times, a good answer that came at 12:00:00 serves until just before 12:01:00, a
    // failed one until just before 12:00:10.
    if (now >= done_at && now - done_at < ttl) return entry.answer;
  }
  retired = std::move(entry.answer);
  auto outcome = std::make_shared<Outcome>();
  entry.key = key;
  entry.outcome = outcome;
  // The task owns copies of all it uses and touches neither the entry nor `this`, so the entry can
  // be given a new lookup while an old one still runs.
  entry.answer = std::async(std::launch::async, [now = fn_.now, outcome, fetch, failed] {
                   T value = fetch();
                   std::lock_guard lock(outcome->mu);
                   outcome->done_at = now();
                   outcome->failed = failed(value);
                   return value;
                 }).share();
  return entry.answer;
}

RemoteLookupAnswers RemoteLookups::lookup(const std::string& domain) {
  std::shared_future<std::vector<std::string>> dns, retired_dns;
  std::shared_future<std::optional<std::string>> public_ip, retired_ip;
  {
    std::lock_guard lock(mu_);
    if (!domain.empty()) {
      dns = get(dns_, domain, [resolve = fn_.resolve_ipv4, domain] { return resolve(domain); },
                [](const std::vector<std::string>& v) { return v.empty(); }, retired_dns);
    }
    // There is just one public address, so the key is constant and only age makes the entry stale.
    public_ip = get(public_ip_, std::string(), [lookup = fn_.public_ipv4] { return lookup(); },
                    [](const std::optional<std::string>& v) { return !v.has_value(); }, retired_ip);
  }
  RemoteLookupAnswers answers;
  // Waiting happens after `mu_` is released, so other callers can join the same lookups meanwhile.
  // For an empty domain `dns` holds no state and must not be asked for a value.
  if (dns.valid()) answers.dns_ipv4 = dns.get();
  answers.public_ipv4 = public_ip.get();
  return answers;
}

}  // namespace norvix
