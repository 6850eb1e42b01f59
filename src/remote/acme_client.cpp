/*
 * Speaks ACME to a certificate authority over blocking libcurl calls. The exchange methods of
 * AcmeClient build a payload and hand it to Impl::post, which wraps it in a signed JWS with a
 * nonce, passes it to send and returns a reply with a 2xx status; the method then reads that reply
 * into a plain struct or text. Impl holds what carries over between calls: the unspent nonce, the
 * account URL that decides how requests name the key, and the deadline. An issuance runs
 * new_account when no account URL is known, then new_order, the authorizations and challenges,
 * finalize and fetch_certificate.
 */
#include "remote/acme_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>
#include <mutex>

#include "base/json_bounded.h"
#include "base/text.h"
#include "platform/curl_library.h"

namespace norvix {
namespace {

// The largest ACME answer read (a certificate chain is a few KiB).
constexpr std::size_t kMaxAcmeBodyBytes = 1u << 20;
constexpr std::size_t kMaxAcmeHeaderBytes = 64u << 10;

struct Reply {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Exchange {
  Reply reply;
  std::size_t header_bytes = 0;
  bool too_long = false;
  const std::string* ca_file = nullptr;

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::size_t len = size * n;
    self->header_bytes += len;
    // Returning fewer bytes than were given makes libcurl abort with a write error; unlike an
    // oversized body, this surfaces as libcurl's own text. The count runs over the whole exchange,
    // interim answers included.
    if (self->header_bytes > kMaxAcmeHeaderBytes) return 0;
    const std::string_view line(data, len);
    if (line.starts_with("HTTP/")) self->reply.headers.clear();  // a new answer (after 100 Continue)
    const auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is skipped. Names are lowered because
    // HTTP header names ignore case, so lookups must use lower case; a repeated header keeps its
    // last value.
    if (colon != std::string_view::npos) {
      self->reply.headers[ascii_lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
    }
    return len;
  }
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::size_t len = size * n;
    // Checked before appending, so the body stays within the cap: exactly 1048576 bytes pass, one
    // more stops the transfer.
    if (self->reply.body.size() + len > kMaxAcmeBodyBytes) {
      self->too_long = true;
      return 0;
    }
    self->reply.body.append(data, len);
    return len;
  }
  static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
    const auto* self = static_cast<const Exchange*>(user);
    // Adds the extra CA to the store libcurl has already filled, so the system roots stay in
    // force; CURLOPT_CAINFO would take their place. A file that cannot be loaded fails the
    // connection.
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    return X509_STORE_load_file(store, self->ca_file->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
  }
};

void global_init() {
  // curl_global_init may not run in two threads at once in every libcurl build, so the first send
  // does it and concurrent ones wait for it here.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_https(std::string_view url) { return ascii_lower(url.substr(0, 8)) == "https://"; }

enum class Method { Get, Head, Post };

using SteadyTime = std::chrono::steady_clock::time_point;

// One request, no redirects followed; https only, verified; its time-out is
// cut to what is left before `deadline`.
Result<Reply, std::string> send(const RemoteSettings& settings, SteadyTime deadline, Method method,
                                const std::string& url, const std::string& body = {}, const char* accept = nullptr) {
  if (!is_https(url)) return Err("not an https URL: " + url);
  auto timeout = settings.request_timeout;
  if (deadline != SteadyTime::max()) {
    // Less than one millisecond left is cut to 0 and refused below, which matters because libcurl
    // reads a time-out of 0 as no limit. With 30 s configured and 4 s left, the request gets 4 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Err("deadline passed before " + url);
    timeout = std::min(timeout, left);
  }
  global_init();
  CURL* c = curl_easy_init();
  if (c == nullptr) return Err(platform::curl_init_error_text());
  Exchange ex;
  // Declared out here because ex.ca_file points at it until the transfer ends; inside the if below
  // it would be gone before on_ssl_context runs.
  std::string ca_file;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, method == Method::Post ? "Content-Type: application/jose+json" : "Expect:");
  if (accept != nullptr) headers = curl_slist_append(headers, (std::string("Accept: ") + accept).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this libcurl may use signals for name lookup time-outs, which does not go well with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Norvix-ACME");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  if (settings.acme_ca_file) {
    ca_file = settings.acme_ca_file->string();
    ex.ca_file = &ca_file;
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &Exchange::on_ssl_context);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &ex);
  }
  if (method == Method::Head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (method == Method::Post) {
    // libcurl keeps just the pointer, so `body` has to live through curl_easy_perform, as the
    // caller's argument does. Setting it also makes the request a POST.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  // Tested before rc, because the aborted write also sets rc and its generic text would hide the
  // real reason.
  if (ex.too_long) return Err("answer longer than " + std::to_string(kMaxAcmeBodyBytes) + " bytes: " + url);
  if (rc != CURLE_OK) {
    return Err(std::string(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)) + ": " + url);
  }
  return std::move(ex.reply);
}

std::optional<nlohmann::json> json_object(const std::string& body) {
  auto doc = try_parse_json_bounded(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

// A member of another type reads like an absent one, as an empty text; callers test for empty
// where they need the value.
std::string text_member(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "type: detail" of a problem document, else the status.
std::string problem_text(const Reply& r) {
  if (auto doc = json_object(r.body)) {
    const std::string type = text_member(*doc, "type");
    const std::string detail = text_member(*doc, "detail");
    // A type alone gives "type" and a detail alone ": detail"; a 503 with an HTML body has neither
    // and ends as "HTTP 503".
    if (!type.empty() || !detail.empty()) return type + (detail.empty() ? "" : ": " + detail);
  }
  return "HTTP " + std::to_string(r.status);
}

bool is_bad_nonce(const Reply& r) {
  auto doc = json_object(r.body);
  return doc && text_member(*doc, "type") == "urn:ietf:params:acme:error:badNonce";
}

Result<AcmeOrder, std::string> read_order(const Reply& r, std::string url) {
  auto doc = json_object(r.body);
  if (!doc) return Err("order is not a JSON object: " + url);
  AcmeOrder order;
  order.url = std::move(url);
  order.status = text_member(*doc, "status");
  order.finalize = text_member(*doc, "finalize");
  if (auto cert = text_member(*doc, "certificate"); !cert.empty()) order.certificate = cert;
  if (auto it = doc->find("authorizations"); it != doc->end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) order.authorizations.push_back(a.get<std::string>());
    }
  }
  if (order.status.empty() || order.finalize.empty()) return Err("order without status or finalize: " + order.url);
  order.retry_after = bounded_retry_after(r.header("retry-after"), std::chrono::system_clock::now());
  return order;
}

}  // namespace

std::optional<std::chrono::seconds> bounded_retry_after(std::string_view header,
                                                        std::chrono::system_clock::time_point now) {
  const std::string_view t = trim(header);
  if (t.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  // The number must take up the whole text: "120" becomes 10 s and "-5" becomes 0 s. A number too
  // large for 64 bits fails here, then fails as a date too, and gives nullopt.
  if (auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds); ec == std::errc() && end == t.data() + t.size()) {
    return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, kAcmeMaxRetryAfter.count()));
  }
  // An HTTP date (IMF-fixdate), e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  // strptime needs a terminated string, which a view does not promise.
  const std::string text(t);
  if (const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm); end == nullptr || *end != '\0') {
    return std::nullopt;
  }
  // timegm reads the fields as UTC, where mktime would apply the local zone. If `now` is 08:49:30
  // on the day of the example, the wait is 7 s; a date in the past gives 0.
  const auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(at - now);
  return std::clamp(wait, std::chrono::seconds(0), kAcmeMaxRetryAfter);
}

struct AcmeClient::Impl {
  RemoteSettings settings;
  std::string directory_url;
  AcmeDirectory directory;
  AcmeKey key;
  // Unset until the account is known; its presence switches post from "jwk" to "kid".
  std::optional<std::string> account_url;
  SteadyTime deadline = SteadyTime::max();
  // The server's latest nonce not yet spent; empty means one must be fetched before signing.
  std::string nonce;

  void keep_nonce(const Reply& r) {
    if (auto n = r.header("replay-nonce"); !n.empty()) nonce = n;
  }

  Status<std::string> fresh_nonce() {
    auto r = send(settings, deadline, Method::Head, directory.new_nonce);
    if (!r) return Err("newNonce: " + r.error());
    keep_nonce(*r);
    if (nonce.empty()) return Err(std::string("newNonce answered without Replay-Nonce"));
    return {};
  }

  // A signed POST: `payload` is the JSON text, or empty for a POST-as-GET.
  // Sent again with the refusal's nonce after a badNonce, at most
  // kAcmeBadNonceRetries times; a refusal becomes its problem text.
  Result<Reply, std::string> post(const std::string& url, const std::string& payload, bool with_jwk = false,
                                  const char* accept = nullptr) {
    // The header is rebuilt and signed afresh in each round, because the nonce is part of the
    // signed data. With 15 retries, attempts 0 to 15 make at most 16 sends.
    for (int attempt = 0;; ++attempt) {
      if (nonce.empty()) {
        if (auto got = fresh_nonce(); !got) return Err(got.error());
      }
      nlohmann::ordered_json header;
      // Taken out before sending, so a nonce is spent once even if the transfer fails; a server
      // refuses one it has already seen.
      header["nonce"] = std::exchange(nonce, std::string());
      header["url"] = url;
      if (with_jwk || !account_url) {
        header["jwk"] = key.public_jwk();
      } else {
        header["kid"] = *account_url;
      }
      auto jws = flattened_jws(key, std::move(header), payload);
      if (!jws) return Err(jws.error());
      auto r = send(settings, deadline, Method::Post, url, jws->dump(), accept);
      if (!r) return Err(r.error());
      keep_nonce(*r);
      if (r->status >= 200 && r->status < 300) return r;
      // The refusal's nonce was kept above, so the next round normally needs no HEAD; if it
      // carried none, fresh_nonce asks for one.
      if (is_bad_nonce(*r) && attempt < kAcmeBadNonceRetries) continue;
      return Err(problem_text(*r));
    }
  }
};

AcmeClient::AcmeClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, since unique_ptr needs that to destroy it. A moved-from
// client has no Impl, so it may be destroyed or assigned to but not used.
AcmeClient::AcmeClient(AcmeClient&&) noexcept = default;
AcmeClient& AcmeClient::operator=(AcmeClient&&) noexcept = default;
AcmeClient::~AcmeClient() = default;

Result<AcmeClient, std::string> AcmeClient::open(const RemoteSettings& settings, std::string directory_url,
                                                 AcmeKey account_key, std::optional<std::string> account_url,
                                                 std::chrono::steady_clock::time_point deadline) {
  auto r = send(settings, deadline, Method::Get, directory_url);
  if (!r) return Err("directory: " + r.error());
  if (r->status != 200) return Err("directory: " + problem_text(*r));
  auto doc = json_object(r->body);
  if (!doc) return Err("directory is not a JSON object: " + directory_url);
  AcmeDirectory d;
  d.new_nonce = text_member(*doc, "newNonce");
  d.new_account = text_member(*doc, "newAccount");
  d.new_order = text_member(*doc, "newOrder");
  if (auto authz = text_member(*doc, "newAuthz"); !authz.empty()) d.new_authz = authz;
  d.revoke_cert = text_member(*doc, "revokeCert");
  d.key_change = text_member(*doc, "keyChange");
  // An issuance cannot start without these three; revokeCert and keyChange may be missing and then
  // stay empty.
  if (d.new_nonce.empty() || d.new_account.empty() || d.new_order.empty()) {
    return Err("directory without newNonce, newAccount or newOrder: " + directory_url);
  }
  AcmeClient client =
      restore(settings, std::move(directory_url), std::move(d), std::move(account_key), std::move(account_url));
  client.set_deadline(deadline);
  return client;
}

AcmeClient AcmeClient::restore(const RemoteSettings& settings, std::string directory_url, AcmeDirectory directory,
                               AcmeKey account_key, std::optional<std::string> account_url) {
  // The values follow Impl's member order. The nonce starts empty, so the first signed request is
  // preceded by a HEAD to new_nonce.
  return AcmeClient(std::unique_ptr<Impl>(new Impl{settings, std::move(directory_url), std::move(directory),
                                                   std::move(account_key), std::move(account_url),
                                                   SteadyTime::max(), {}}));
}

void AcmeClient::set_deadline(std::chrono::steady_clock::time_point deadline) { impl_->deadline = deadline; }

const AcmeDirectory& AcmeClient::directory() const { return impl_->directory; }
const std::string& AcmeClient::directory_url() const { return impl_->directory_url; }
const AcmeKey& AcmeClient::account_key() const { return impl_->key; }
const std::optional<std::string>& AcmeClient::account_url() const { return impl_->account_url; }

Result<std::string, std::string> AcmeClient::new_account(std::string_view email) {
  nlohmann::ordered_json payload;
  payload["termsOfServiceAgreed"] = true;
  payload["contact"] = nlohmann::ordered_json::array({"mailto:" + std::string(email)});
  // Signed with the full public key in the header, since there is no account URL yet by which the
  // server could look the key up.
  auto r = impl_->post(impl_->directory.new_account, payload.dump(), true);
  if (!r) return Err(r.error());
  const std::string location = r->header("location");
  if (location.empty()) return Err(std::string("newAccount answered without Location"));
  impl_->account_url = location;
  return location;
}

Result<AcmeOrder, std::string> AcmeClient::new_order(std::string_view domain) {
  nlohmann::ordered_json payload;
  // The nested braces make one object inside an array: [{"type":"dns","value":"example.org"}].
  payload["identifiers"] = nlohmann::ordered_json::array({{{"type", "dns"}, {"value", std::string(domain)}}});
  auto r = impl_->post(impl_->directory.new_order, payload.dump());
  if (!r) return Err(r.error());
  const std::string location = r->header("location");
  if (location.empty()) return Err(std::string("newOrder answered without Location"));
  return read_order(*r, location);
}

Result<AcmeOrder, std::string> AcmeClient::fetch_order(const std::string& url) {
  auto r = impl_->post(url, "");
  if (!r) return Err(r.error());
  return read_order(*r, url);
}

Result<AcmeAuthorization, std::string> AcmeClient::fetch_authorization(const std::string& url) {
  auto r = impl_->post(url, "");
  if (!r) return Err(r.error());
  auto doc = json_object(r->body);
  if (!doc) return Err("authorization is not a JSON object: " + url);
  AcmeAuthorization a;
  a.status = text_member(*doc, "status");
  if (auto id = doc->find("identifier"); id != doc->end() && id->is_object()) a.identifier = text_member(*id, "value");
  if (auto list = doc->find("challenges"); list != doc->end() && list->is_array()) {
    for (const auto& c : *list) {
      if (!c.is_object()) continue;
      // Missing members become empty texts, so a challenge without a token is still listed.
      a.challenges.push_back({text_member(c, "type"), text_member(c, "url"), text_member(c, "token"), text_member(c, "status")});
    }
  }
  if (a.status.empty()) return Err("authorization without status: " + url);
  return a;
}

Status<std::string> AcmeClient::respond_to_challenge(const std::string& url) {
  // An empty object starts the validation; an empty payload, as in the fetch methods, would just
  // read the challenge.
  auto r = impl_->post(url, "{}");
  if (!r) return Err(r.error());
  return {};
}

Result<AcmeOrder, std::string> AcmeClient::finalize(const AcmeOrder& order, std::string_view csr_der) {
  nlohmann::ordered_json payload;
  payload["csr"] = base64url_encode(csr_der);
  auto r = impl_->post(order.finalize, payload.dump());
  if (!r) return Err(r.error());
  // The order's own URL is not among the members read from the body, so it is carried over from
  // the given order for later polling with fetch_order.
  return read_order(*r, order.url);
}

Result<std::string, std::string> AcmeClient::fetch_certificate(const std::string& url) {
  auto r = impl_->post(url, "", false, "application/pem-certificate-chain");
  if (!r) return Err(r.error());
  if (!r->body.starts_with("-----BEGIN CERTIFICATE-----")) return Err("certificate answer is not a PEM chain: " + url);
  return std::move(r->body);
}

std::string AcmeClient::key_authorization(std::string_view token) const {
  return std::string(token) + "." + impl_->key.thumbprint();
}

}  // namespace norvix
