/*
 * Runs blocking HTTP requests over one reused libcurl handle and hands the answer to a caller's
 * sink as it arrives. `perform` follows redirects itself, one curl transfer per hop, so that the
 * allow-list sees each target before it is contacted. During a transfer the callbacks in `Impl`
 * parse header lines, pass the final head and then its body to the sink, and record why they
 * stopped; `perform` reads those flags to choose the outcome. The handle and that state are shared
 * by all calls on a client, so one client runs one request at a time. `probe_remote_size` builds
 * on this to learn a file's size.
 */
#include "downloads/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <mutex>

#include "base/text.h"
#include "platform/curl_library.h"

namespace norvix {
namespace {

// libcurl's receive buffer: one read from the socket per this many bytes
// instead of per 16 KiB, its default.
constexpr long kReceiveBufferBytes = 512 * 1024;

// Searched from front to back, so the order carries no meaning. The size is spelled out: a new
// entry needs 63 raised too.
constexpr std::array<std::pair<long, std::string_view>, 63> kReasonPhrases{{
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
    {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
    {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
    {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
    {103, "Early Hints"}, {425, "Too Early"}, {306, "Switch Proxy"},
}};

void global_init() {
  // `curl_easy_init` would do this setup itself if nobody had; the flag makes clients built on
  // several threads share a single call.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The one value of a Content-Length field, which may repeat it as a list
// ("5, 5"); nullopt when the listed values differ.
std::optional<std::string> agreed_length(std::string_view field) {
  // Parts are compared as trimmed text, not as numbers: "5, 5" gives "5", while "5, 6" and "5, 05"
  // give nullopt.
  std::optional<std::string_view> first;
  for (;;) {
    const std::size_t comma = field.find(',');
    const std::string_view part = trim(field.substr(0, comma));
    if (first && part != *first) return std::nullopt;
    if (!first) first = part;
    // Tested after the comparison, so that the last part of the list is checked as well.
    if (comma == std::string_view::npos) return std::string(*first);
    field.remove_prefix(comma + 1);
  }
}

// Discards everything; used for HEAD.
class DiscardSink : public ResponseSink {
 public:
  // Keeps a reference, so the function must outlive the sink; an empty function means never stop.
  explicit DiscardSink(const std::function<bool()>& keep_going) : keep_going_(keep_going) {}
  bool on_response(const HttpHead&) override { return true; }
  bool on_body(const char*, std::size_t) override { return true; }
  bool keep_going() override { return !keep_going_ || keep_going_(); }

 private:
  const std::function<bool()>& keep_going_;
};

}  // namespace

// `on_header` stores names in lower case, so ask for them that way. The pointer leads into
// `headers` and is void once that entry goes.
const std::string* HttpHead::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> HttpHead::content_length() const {
  const std::string* v = header("content-length");
  return v ? parse_u64(*v) : std::nullopt;
}

std::optional<std::uint64_t> HttpHead::content_range_total() const {
  const std::string* v = header("content-range");
  if (!v) return std::nullopt;
  std::string_view t = trim(*v);
  std::size_t slash = t.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view total = trim(t.substr(slash + 1));
  if (total == "*") return std::nullopt;
  return parse_u64(total);
}

std::optional<std::uint64_t> HttpHead::content_range_start() const {
  const std::string* v = header("content-range");
  if (!v) return std::nullopt;
  std::string_view t = trim(*v);
  if (t.substr(0, 6) != "bytes ") return std::nullopt;
  t = t.substr(6);
  std::size_t dash = t.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_u64(trim(t.substr(0, dash)));
}

std::string status_text(long status) {
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (code == status) return std::to_string(status) + " " + std::string(phrase);
  }
  return std::to_string(status) + " <unknown status code>";
}

namespace {

// libcurl's codes that name a kind of failure; any other code is Other.
constexpr std::pair<CURLcode, FetchFailure> kFailureKinds[] = {
    {CURLE_OPERATION_TIMEDOUT, FetchFailure::TimedOut},
    {CURLE_COULDNT_RESOLVE_HOST, FetchFailure::NameNotResolved},
    {CURLE_COULDNT_RESOLVE_PROXY, FetchFailure::NameNotResolved},
    {CURLE_COULDNT_CONNECT, FetchFailure::ConnectFailed},
    {CURLE_SSL_CONNECT_ERROR, FetchFailure::Tls},
    {CURLE_PEER_FAILED_VERIFICATION, FetchFailure::Tls},
    {CURLE_SSL_CERTPROBLEM, FetchFailure::Tls},
    {CURLE_SSL_CIPHER, FetchFailure::Tls},
    {CURLE_SSL_CACERT_BADFILE, FetchFailure::Tls},
    {CURLE_SSL_ISSUER_ERROR, FetchFailure::Tls},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, FetchFailure::Tls},
    {CURLE_SSL_INVALIDCERTSTATUS, FetchFailure::Tls},
    {CURLE_SSL_CRL_BADFILE, FetchFailure::Tls},
    {CURLE_SSL_CLIENTCERT, FetchFailure::Tls},
    {CURLE_USE_SSL_FAILED, FetchFailure::Tls},
};

FetchFailure failure_kind(CURLcode rc) {
  for (const auto& [code, kind] : kFailureKinds) {
    if (code == rc) return kind;
  }
  return FetchFailure::Other;
}

}  // namespace

// What the curl callbacks and `perform` share. `perform` resets the response state before each
// hop, so nothing from a redirect answer reaches the next one.
struct DownloadHttpClient::Impl {
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // State of the response being read.
  HttpHead head;
  bool is_final = false;      // headers of a non-redirect response were handed to the sink
  bool sink_stopped = false;  // the sink asked to stop
  std::string failure;        // why the transfer was ended here, when it was
  ResponseSink* sink = nullptr;

  // libcurl calls this once per header line. Returning anything but the line's length aborts the
  // transfer, so each `return 0` first sets `failure` or `sink_stopped` to tell `perform` the
  // reason.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.substr(0, 5) == "HTTP/") {
      // Each status line starts a new head. Once the final answer went to the
      // sink, another one cannot belong to this request.
      if (self->is_final) {
        self->failure = "a second response head after the final one";
        return 0;
      }
      // Drops the fields of an interim answer, which would otherwise mix with those of the real
      // one.
      self->head.headers.clear();
      std::size_t sp = line.find(' ');
      // In "HTTP/1.1 200 OK" the three characters after the first space are "200". An unreadable
      // status becomes 0, which counts as final below.
      self->head.status = sp == line.npos ? 0 : static_cast<long>(parse_u64(trim(line.substr(sp + 1, 3))).value_or(0));
      return len;
    }
    std::string_view t = trim(line);
    // The blank line ends a head; only now are all its fields known and can the answer be judged.
    if (t.empty()) {
      long st = self->head.status;
      if (st >= 100 && st < 200) return len;  // interim answer; the real one follows
      // A 3xx without Location, such as a 304, can't be followed and goes to the sink as the final
      // answer.
      bool redirect = st >= 300 && st < 400 && self->head.header("location") != nullptr;
      if (redirect) return len;
      self->is_final = true;
      if (!self->sink->on_response(self->head)) {
        self->sink_stopped = true;
        return 0;
      }
      return len;
    }
    std::size_t colon = t.find(':');
    if (colon != std::string_view::npos) {
      std::string name = ascii_lower(trim(t.substr(0, colon)));
      std::string value(trim(t.substr(colon + 1)));
      if (name == "content-length") {
        // Two lengths leave the body's end unknown: the transfer fails
        // rather than keeping a file cut at either one.
        auto agreed = agreed_length(value);
        // Catches lengths repeated on separate lines, where `agreed_length` sees just one line at
        // a time. Any other repeated field keeps its last value.
        const std::string* before = self->head.header(name);
        if (!agreed || (before != nullptr && *before != *agreed)) {
          self->failure = "conflicting Content-Length headers";
          return 0;
        }
        value = std::move(*agreed);
      }
      self->head.headers[std::move(name)] = std::move(value);
    }
    return len;
  }

  // Adds the extra CA file to the certificates the connection trusts.
  static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
    const auto* file = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    // A file that can't be loaded fails the connection, and `failure_kind` reports that code as
    // Tls.
    return X509_STORE_load_file(store, file->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::size_t len = size * n;
    // Claiming the bytes as handled lets the transfer run on to its end, where `perform` picks up
    // the redirect.
    if (!self->is_final) return len;  // body of a redirect answer
    if (!self->sink->on_body(data, len)) {
      self->sink_stopped = true;
      return 0;
    }
    return len;
  }

  // libcurl calls this about once a second even when no data moves, so a stop request gets through
  // on a stalled connection. A nonzero return aborts the transfer.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Impl*>(user);
    if (!self->sink->keep_going()) {
      self->sink_stopped = true;
      return 1;
    }
    return 0;
  }
};

DownloadHttpClient::DownloadHttpClient(DownloadClientConfig config)
    : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
  global_init();
  // May yield null; `perform` checks for that before using the handle.
  impl_->easy = curl_easy_init();
}

DownloadHttpClient::~DownloadHttpClient() {
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
}

FetchOutcome DownloadHttpClient::get(std::string_view url, const Headers& headers, ResponseSink& sink) {
  return perform(url, headers, false, sink);
}

FetchOutcome DownloadHttpClient::head(std::string_view url, const std::function<bool()>& keep_going) {
  DiscardSink sink(keep_going);
  return perform(url, {}, true, sink);
}

void DownloadHttpClient::configure(const std::string& url, curl_slist* headers, bool head_only) {
  CURL* c = impl_->easy;
  // Clears the options of the previous request, such as NOBODY after a HEAD, but keeps open
  // connections for reuse.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, config_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(config_.connect_timeout.count()));
  // Together with the next option: less than one byte per second over the idle timeout ends the
  // transfer as TimedOut, however long a moving one may take under this pair.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config_.idle_timeout.count()));
  // Counts per `curl_easy_perform`, so each redirect hop gets the full time anew; 0 means no
  // limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(config_.total_timeout.count()));
  // Left to libcurl, a redirect would be requested before `perform` could check its target.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Through an HTTPS proxy, the proxy's "200 Connection established" is not
  // the answer to the request.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!config_.extra_ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_context);
    // libcurl keeps this bare pointer, so `config_` must stay in place during the transfer.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &config_.extra_ca_file);
  }
  // Without this libcurl may use signals for timeouts, which doesn't work with transfers on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, impl_.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, impl_.get());
  // Progress calls are off by default, and `on_progress` would never run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, impl_.get());
  if (head_only) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
}

FetchOutcome DownloadHttpClient::perform(std::string_view url_in, const Headers& headers, bool head_only,
                                         ResponseSink& sink) {
  FetchOutcome out;
  CURL* c = impl_->easy;
  if (c == nullptr) {
    out.error = platform::curl_init_error_text();
    out.failure = FetchFailure::Other;
    return out;
  }
  std::string url(trim(url_in));
  // Checks the starting URL before any network use; later hops go through `refuse_redirect`. A
  // refusal here also ends as RedirectRefused, though no redirect took place.
  if (!config_.allow_list.allows(url)) {
    out.end = FetchEnd::RedirectRefused;
    out.error = "URL outside the allow-list: " + url;
    out.failure = FetchFailure::Other;
    return out;
  }
  curl_slist* list = nullptr;
  // libcurl copies each string, so the temporary may go. The list is sent on every hop, which
  // keeps a Range header across redirects.
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());

  for (int hop = 0;; ++hop) {
    impl_->head = HttpHead{};
    impl_->is_final = impl_->sink_stopped = false;
    impl_->failure.clear();
    impl_->sink = &sink;
    impl_->errbuf[0] = '\0';
    configure(url, list, head_only);
    CURLcode rc = curl_easy_perform(c);
    out.head = impl_->head;
    out.head.url = url;
    // Must come before the `rc` test: a stop by the sink also makes libcurl return an error code.
    if (impl_->sink_stopped) {
      out.end = FetchEnd::Stopped;
      break;
    }
    if (rc != CURLE_OK) {
      // The callback's own reason comes first, since libcurl would report just a failed write;
      // then its detailed message, then the general text for the code.
      out.error = !impl_->failure.empty() ? impl_->failure : impl_->errbuf[0] ? impl_->errbuf : curl_easy_strerror(rc);
      out.failure = impl_->failure.empty() ? failure_kind(rc) : FetchFailure::Other;
      // StreamError means the sink already got the head and perhaps part of the body; NoAnswer
      // means it got nothing.
      out.end = impl_->is_final ? FetchEnd::StreamError : FetchEnd::NoAnswer;
      break;
    }
    if (impl_->is_final) {
      out.end = FetchEnd::Finished;
      break;
    }
    // A redirect: check the next hop before any request is made to it.
    char* next = nullptr;
    // libcurl has already resolved a relative Location against the current URL. It owns the
    // string, so `url` takes a copy before the handle is used again.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) {
      out.error = "redirect without a usable Location";
      out.failure = FetchFailure::Other;
      out.end = FetchEnd::NoAnswer;
      break;
    }
    // With a limit of 2, the redirects at hops 0 and 1 are followed and one at hop 2 fails, making
    // three requests at most.
    if (hop + 1 > config_.max_redirects) {
      out.error = "too many redirects";
      out.failure = FetchFailure::Other;
      out.end = FetchEnd::NoAnswer;
      break;
    }
    if (auto why = config_.allow_list.refuse_redirect(url, next)) {
      out.error = *why;
      out.failure = FetchFailure::Other;
      out.end = FetchEnd::RedirectRefused;
      break;
    }
    url = next;
  }
  // The handle refers to this list without copying it, so it is freed only after the last hop. The
  // loop leaves by `break` for that reason.
  curl_slist_free_all(list);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  return out;
}

RemoteSize probe_remote_size(DownloadHttpClient& client, std::string_view url,
                             const std::function<bool()>& keep_going) {
  if (!client.config().allow_list.allows(url)) return {};
  FetchOutcome h = client.head(url, keep_going);
  // A HEAD that fails, is refused or gives no positive length isn't the end; the ranged GET below
  // gets its try.
  if (h.end == FetchEnd::Finished && h.head.status >= 200 && h.head.status < 300) {
    auto len = h.head.content_length();
    if (len && *len > 0) return {true, *len};
  }

  // The ranged GET: the body is read (and dropped) only when it is known to be
  // small, or when no length tells what it would cost to skip it.
  class ProbeSink : public ResponseSink {
   public:
    explicit ProbeSink(const std::function<bool()>& go) : go_(go) {}
    bool keep_going() override { return !go_ || go_(); }
    bool on_response(const HttpHead& head) override {
      status = head.status;
      length = head.content_length();
      range_total = head.content_range_total();
      if (status == 206) return true;
      if (status >= 200 && status < 300) {
        // The length is recorded by now, so stopping loses nothing: at 70000 bytes this returns
        // false, the GET ends as Stopped, and 70000 is still reported.
        if (length && *length > 0) return *length <= 65536;
        return true;
      }
      return false;
    }
    bool on_body(const char*, std::size_t) override { return true; }
    long status = 0;
    std::optional<std::uint64_t> length, range_total;

   private:
    const std::function<bool()>& go_;
  } sink(keep_going);
  if (!sink.keep_going()) return {};  // stopped during the HEAD
  FetchOutcome g = client.get(url, {{"Range", "bytes=0-0"}}, sink);
  // Stopped is accepted because the sink itself ends the GET once it knows enough. A stop before
  // any final head leaves the status at 0, caught next.
  if (g.end != FetchEnd::Finished && g.end != FetchEnd::Stopped) return {};
  if (sink.status == 0) return {};
  if (sink.status == 206) {
    // The total goes before the length, since a 206's Content-Length covers just the part sent:
    // for "bytes 0-0/1234" that is 1, not 1234.
    std::uint64_t total = sink.range_total.value_or(0);
    if (total == 0) total = sink.length.value_or(0);
    return total > 0 ? RemoteSize{true, total} : RemoteSize{};
  }
  if (sink.status >= 200 && sink.status < 300) {
    // A plain 2xx means the server ignored the range, so its length is that of the whole file.
    if (sink.length && *sink.length > 0) return {true, *sink.length};
    std::uint64_t total = sink.range_total.value_or(0);
    return total > 0 ? RemoteSize{true, total} : RemoteSize{};
  }
  return {};
}

}  // namespace norvix
