// The download HTTP client: libcurl easy transfers with the download settings
// (user agent, connect time-out, idle time-out, at most 20 redirects, proxies
// from the environment, the system CA bundle plus an optional extra CA file),
// redirects followed by hand so that every hop passes the allow-list, and the
// remote size probe. A sink sees one response head per request: the final
// answer's, never a proxy's CONNECT answer or a redirect's.
//
// One client per transfer run or command; a client is used by one thread at a
// time (it blocks in libcurl). Run it on a transfer thread or the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "downloads/allow_list.h"

struct curl_slist;

namespace norvix {

struct DownloadClientConfig {
  std::string user_agent = "huggingface_hub/0.28.1; hf_transfer/0.1; Norvix/1.0";
  std::chrono::seconds connect_timeout{45};
  int max_redirects = 20;
  // A transfer that moves no byte for this long fails (a stalled connection
  // would otherwise hold the task forever).
  std::chrono::seconds idle_timeout{60};
  // Whole-request limit; 0 means none (file transfers run as long as bytes move).
  std::chrono::seconds total_timeout{0};
  DownloadAllowList allow_list = DownloadAllowList::builtin();
  // PEM certificates trusted in addition to the system CA bundle (empty: none),
  // for a mirror or proxy behind a private certificate authority.
  std::string extra_ca_file;
};

struct HttpHead {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, trimmed values
  std::string url;                             // the URL that answered (after redirects)

  const std::string* header(const std::string& name) const;
  std::optional<std::uint64_t> content_length() const;
  std::optional<std::uint64_t> content_range_total() const;  // total after the last "/"
  std::optional<std::uint64_t> content_range_start() const;  // first byte of a 206
};

// Receives the final (non-redirect) response of a request.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Headers of the final response. false: stop without reading the body.
  virtual bool on_response(const HttpHead& head) = 0;
  // One piece of the body. false: stop the transfer.
  virtual bool on_body(const char* data, std::size_t size) = 0;
  // Asked regularly while the transfer runs, also when no byte arrives.
  // false: abort (pause, cancel, shut-down).
  virtual bool keep_going() { return true; }
};

enum class FetchEnd {
  Finished,         // the body was read to its end
  Stopped,          // the sink stopped it
  NoAnswer,         // no response arrived (connection, TLS, time-out)
  StreamError,      // the body broke off (closed, stalled)
  RedirectRefused,  // a hop failed the allow-list or downgraded to http
};

// Why a request failed, in kinds a message can name; the error text keeps
// the transfer's own detail.
enum class FetchFailure {
  None,
  TimedOut,         // the connect or the whole-request limit ran out, or the transfer stalled
  NameNotResolved,  // the host (or the proxy) name did not resolve
  ConnectFailed,    // the connection was refused or the host could not be reached
  Tls,              // the TLS handshake or the certificate check failed
  Other,
};

struct FetchOutcome {
  FetchEnd end = FetchEnd::NoAnswer;
  HttpHead head;  // of the final response, when one arrived
  std::string error;
  FetchFailure failure = FetchFailure::None;  // set whenever `error` is
};

class DownloadHttpClient {
 public:
  explicit DownloadHttpClient(DownloadClientConfig config = {});
  ~DownloadHttpClient();
  DownloadHttpClient(const DownloadHttpClient&) = delete;
  DownloadHttpClient& operator=(const DownloadHttpClient&) = delete;

  using Headers = std::vector<std::pair<std::string, std::string>>;
  FetchOutcome get(std::string_view url, const Headers& headers, ResponseSink& sink);
  // keep_going, when given, is asked regularly; false aborts the request.
  FetchOutcome head(std::string_view url, const std::function<bool()>& keep_going = {});

  const DownloadClientConfig& config() const { return config_; }

 private:
  FetchOutcome perform(std::string_view url, const Headers& headers, bool head_only, ResponseSink& sink);
  void configure(const std::string& url, ::curl_slist* headers, bool head_only);
  struct Impl;
  DownloadClientConfig config_;
  std::unique_ptr<Impl> impl_;
};

struct RemoteSize {
  bool found = false;
  std::uint64_t size = 0;
};

// HEAD, then a GET of bytes=0-0, to learn a file's size without downloading it.
// Never fails: a refused URL (no request at all), a connection error, a
// response without a usable length, or keep_going answering false (asked
// regularly, also while no byte arrives) give not found.
RemoteSize probe_remote_size(DownloadHttpClient& client, std::string_view url,
                             const std::function<bool()>& keep_going = {});

// "404 Not Found", "<unknown status code>" for a code without a standard phrase.
std::string status_text(long status);

}  // namespace norvix
