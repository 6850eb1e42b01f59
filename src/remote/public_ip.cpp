/*
 * Fetches one short reply from the configured echo service and accepts it only when it parses as a
 * dotted IPv4 address. The lookup gathers the body through a libcurl write callback into an Answer
 * on its own stack, then passes status and body to the reader, which does no network work itself.
 */
#include "remote/public_ip.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <mutex>

#include "base/text.h"

namespace norvix {
namespace {

struct Answer {
  std::string body;
  bool too_long = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const std::size_t len = size * n;
  // Checked before appending: 60 stored bytes plus a chunk of 5 is refused, while a total of
  // exactly 64 passes. Returning less than len makes curl_easy_perform fail.
  if (answer->body.size() + len > kMaxPublicIpAnswerBytes) {
    answer->too_long = true;
    return 0;
  }
  answer->body.append(data, len);
  return len;
}

}  // namespace

std::optional<std::string> read_public_ip_answer(long status, std::string_view body) {
  if (status < 200 || status > 299 || body.size() > kMaxPublicIpAnswerBytes) return std::nullopt;
  // inet_pton needs a null-terminated string, which a string_view does not promise.
  const std::string text(trim(body));
  in_addr addr{};
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::nullopt;
  return text;
}

std::optional<std::string> lookup_public_ipv4(const RemoteSettings& settings) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (c == nullptr) return std::nullopt;
  Answer answer;
  curl_easy_setopt(c, CURLOPT_URL, settings.public_ip_url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which would affect the whole multi-threaded
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.public_ip_timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK || answer.too_long) return std::nullopt;
  return read_public_ip_answer(status, answer.body);
}

}  // namespace norvix
