#include "bench_http_client.h"

#include <curl/curl.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "bench_python.h"

namespace norvix::bench {
namespace {

// A loopback connect completes in the kernel within microseconds unless the
// server's accept queue is full and the SYN was dropped; the kernel would then
// send it again only after a second. A client with a short connect timeout
// tries a new connection instead, so a server with a short accept queue (5 in
// Python's socketserver) is not charged a second per dropped SYN when several
// clients connect at the same moment.
constexpr long kConnectTimeoutMs = 100;
constexpr int kMaxConnectRetries = 20;

struct Read {
  long long start = 0;
  bool stream = false;
  std::string pending;  // streamed: text after the last complete event
  ChatCall* call = nullptr;
};

size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto& r = *static_cast<Read*>(user);
  r.call->body.append(data, size * n);
  if (!r.stream) return size * n;
  r.pending.append(data, size * n);
  for (auto end = r.pending.find("\n\n"); end != std::string::npos; end = r.pending.find("\n\n")) {
    const std::string event = r.pending.substr(0, end);
    r.pending.erase(0, end + 2);
    if (event.rfind("data: {", 0) != 0) continue;
    const auto chunk = nlohmann::json::parse(event.substr(6), nullptr, false);
    // A piece is a chunk whose first choice carries non-empty delta content.
    const auto pointer = nlohmann::json::json_pointer("/choices/0/delta/content");
    if (chunk.is_discarded() || !chunk.contains(pointer)) continue;
    const auto& content = chunk.at(pointer);
    if (content.is_string() && !content.get<std::string>().empty()) r.call->piece_times.push_back(seconds_since(r.start));
  }
  return size * n;
}

}  // namespace

ChatCall post_chat(const std::string& url, const std::string& body, bool stream) {
  ChatCall call;
  Read read{now_ns(), stream, {}, &call};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  for (;;) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &read);
    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &call.status);
    double connected_after = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME, &connected_after);
    curl_easy_cleanup(curl);
    // Not connected: the request never reached the server, so sending it
    // again on a new connection cannot run it twice.
    const bool not_accepted = code == CURLE_OPERATION_TIMEDOUT && connected_after == 0;
    if (!not_accepted || call.connect_retries >= kMaxConnectRetries) break;
    ++call.connect_retries;
  }
  call.seconds = seconds_since(read.start);
  curl_slist_free_all(headers);
  return call;
}

}  // namespace norvix::bench
