/*
 * Builds Hub addresses, fetches them through the caller's download client and turns the answers
 * into checked list items. fetch_list is the common path: it forms the URL, calls hub_get, which
 * names the step that failed, and hands a good body to parse_hub_model_list. Causes of failed
 * steps go to the log, while callers receive only a short label. The trending and search functions
 * differ in their query parameters, labels and how they cut the result.
 */
#include "hub/hub_client.h"

#include <algorithm>
#include <limits>

#include <boost/url/parse.hpp>

#include "base/log.h"
#include "base/text.h"

namespace norvix {
namespace {

// Together with strip_leading_slashes this keeps joined addresses free of double slashes.
std::string_view strip_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::string_view strip_leading_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  return s;
}

// The unreserved characters of RFC 3986; all other bytes, including those of multi-byte UTF-8
// characters, are escaped.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte. "a b/c" becomes "a+b%2Fc" as a form value and "a%20b%2Fc" as a path segment.
std::string encode(std::string_view text, bool plus_for_space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would make c >> 4 index in front of kHex.
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (plus_for_space && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Collects a body up to the bound.
class BoundedBody : public ResponseSink {
 public:
  // Accepts any status, as hub_get judges the status after the transfer.
  bool on_response(const HttpHead&) override { return true; }
  bool on_body(const char* data, std::size_t size) override {
    // Checked before appending, so text never grows past the bound. too_long lets hub_get tell
    // this refusal from a transfer that broke off.
    if (text.size() + size > kMaxHubBodyBytes) {
      too_long = true;
      return false;
    }
    text.append(data, size);
    return true;
  }
  std::string text;
  bool too_long = false;
};

// Absent and null both read as nullopt. A wrong type throws, which parse_hub_model_list turns into
// an error for the whole list.
std::optional<std::string> optional_text(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " is not a string");
  return it->get<std::string>();
}

std::optional<std::uint64_t> optional_count(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return std::nullopt;
  // Negative and fractional numbers are refused as well as non-numbers.
  if (!it->is_number_unsigned()) throw std::invalid_argument(std::string(key) + " is not a count");
  return it->get<std::uint64_t>();
}

// Throws std::invalid_argument on any field of the wrong type, so it must be called inside a try
// block such as the one in parse_hub_model_list. Only the id is required.
HfModelListItem read_item(const nlohmann::json& item) {
  if (!item.is_object()) throw std::invalid_argument("item is not an object");
  HfModelListItem out;
  auto id = item.find("id");
  if (id == item.end() || !id->is_string()) throw std::invalid_argument("item without id");
  out.id = id->get<std::string>();
  out.author = optional_text(item, "author");
  out.likes = optional_count(item, "likes");
  out.downloads = optional_count(item, "downloads");
  if (auto p = item.find("private"); p != item.end() && !p->is_null()) {
    if (!p->is_boolean()) throw std::invalid_argument("private is not a boolean");
    out.is_private = p->get<bool>();
  }
  // Missing tags leave the list empty, but a null here is an error, unlike for the optional texts.
  if (auto tags = item.find("tags"); tags != item.end()) {
    if (!tags->is_array()) throw std::invalid_argument("tags is not an array");
    for (const auto& t : *tags) {
      if (!t.is_string()) throw std::invalid_argument("tag is not a string");
      out.tags.push_back(t.get<std::string>());
    }
  }
  out.pipeline_tag = optional_text(item, "pipeline_tag");
  out.library_name = optional_text(item, "library_name");
  out.last_modified = optional_text(item, "lastModified");
  out.created_at = optional_text(item, "createdAt");
  return out;
}

// One label for each step that can fail; the label is the error the caller sees.
struct ListLabels {
  const char* request;
  const char* status;
  const char* body;
  const char* json;
};

HubList fetch_list(DownloadHttpClient& client, std::string_view base,
                   const std::vector<std::pair<std::string, std::string>>& params, const ListLabels& labels) {
  auto api = hub_models_api_url(base);
  // A bad base address returns here, before any request is made.
  if (!api) return Err(api.error());
  const HubAnswer answer = hub_get(client, *api + "?" + form_encode_query(params));
  // Splits a failure in two: the detailed cause is logged and only the label is returned.
  auto fail = [](const char* label, const std::string& cause) -> HubList {
    log::warn(kHubLogTarget, std::string(label) + " failed", {{"cause", cause}});
    return Err(std::string(label));
  };
  switch (answer.failed) {
    case HubAnswer::Step::Request: return fail(labels.request, answer.error);
    case HubAnswer::Step::Status: return fail(labels.status, answer.error);
    case HubAnswer::Step::Body: return fail(labels.body, answer.error);
    case HubAnswer::Step::Ok: break;
  }
  auto items = parse_hub_model_list(answer.body);
  if (!items) return fail(labels.json, items.error());
  return items;
}

// Stops at the maximum instead of wrapping: 1431655765 still triples exactly to 4294967295, and
// anything larger gives that same value.
std::uint32_t saturating_triple(std::uint32_t n) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return n > kMax / 3 ? kMax : n * 3;
}

std::vector<HfModelListItem> first_n(std::vector<HfModelListItem> items, std::uint32_t n) {
  // The size check keeps resize from padding a short list with empty items.
  if (items.size() > n) items.resize(n);
  return items;
}

// A search by text (empty: no request), with or without the MLX library filter.
HubList search_list(DownloadHttpClient& client, std::string_view base, std::string_view text, std::uint32_t n,
                    bool mlx_only, const ListLabels& labels) {
  const std::string q(trim(text));
  // Blank text is a success with no items, so callers cannot take it for a failed request.
  if (q.empty()) return std::vector<HfModelListItem>{};
  std::vector<std::pair<std::string, std::string>> params = {{"search", q}};
  if (mlx_only) params.emplace_back("filter", "library:mlx");
  params.emplace_back("limit", std::to_string(n));
  auto items = fetch_list(client, base, params, labels);
  if (!items) return items;
  // Cuts again locally, so the bound holds even if the answer has more items than asked for.
  return first_n(std::move(*items), n);
}

}  // namespace

DownloadHttpClient hub_http_client(const HubEndpoints& endpoints) {
  DownloadClientConfig config;
  config.user_agent = "Norvix/1.0 (model-download)";
  config.connect_timeout = std::chrono::seconds(15);
  config.total_timeout = std::chrono::seconds(60);
  config.allow_list = DownloadAllowList::for_endpoints(endpoints);
  return DownloadHttpClient(std::move(config));
}

Result<std::string, std::string> hub_models_api_url(std::string_view base) {
  std::string url = std::string(strip_trailing_slashes(base)) + "/api/models";
  auto parsed = boost::urls::parse_absolute_uri(url);
  // The authority test is needed besides parsing, because an address such as "mailto:x" is
  // absolute yet names no host.
  if (!parsed || !parsed->has_authority()) return Err(std::string("parse api base"));
  return url;
}

std::string hub_details_url(std::string_view base, std::string_view model_id) {
  return std::string(strip_trailing_slashes(base)) + "/api/models/" + std::string(strip_leading_slashes(model_id));
}

// The pairs (search, "a b") and (limit, "5") give "search=a+b&limit=5"; the order of the pairs is
// kept.
std::string form_encode_query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    out += encode(key, true) + "=" + encode(value, true);
  }
  return out;
}

std::string percent_encode_segment(std::string_view text) { return encode(text, false); }

Result<std::vector<HfModelListItem>, std::string> parse_hub_model_list(std::string_view body) {
  // With exceptions switched off, malformed text gives a discarded value, tested next.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Err(std::string("not JSON"));
  if (!doc.is_array()) return Err(std::string("not an array"));
  std::vector<HfModelListItem> items;
  // One bad item discards the whole list, so callers never get a partial one. read_item checks
  // types before converting, so its own exception type is the one to catch.
  try {
    for (const auto& item : doc) items.push_back(read_item(item));
  } catch (const std::invalid_argument& e) {
    return Err(std::string(e.what()));
  }
  return items;
}

// Checks run in order: no response, then status, then body. The first that fails sets the step,
// and the body is left empty in each failure.
HubAnswer hub_get(DownloadHttpClient& client, std::string_view url) {
  HubAnswer answer;
  BoundedBody sink;
  FetchOutcome outcome = client.get(url, {}, sink);
  // A status of 0 means no response head was received, so there is no HTTP status to report.
  if (outcome.head.status == 0) {
    answer.failed = HubAnswer::Step::Request;
    answer.error = outcome.error.empty() ? "request failed" : outcome.error;
    answer.failure = outcome.failure;
    return answer;
  }
  answer.status = outcome.head.status;
  // Judged before the body, so an error page that is cut short or too long is still reported by
  // its status.
  if (answer.status < 200 || answer.status > 299) {
    answer.failed = HubAnswer::Step::Status;
    answer.error = "HTTP status " + status_text(answer.status);
    return answer;
  }
  // The size bound takes precedence over the client's own error, which would only reflect that the
  // sink stopped the read.
  if (sink.too_long || outcome.end != FetchEnd::Finished) {
    answer.failed = HubAnswer::Step::Body;
    answer.error = sink.too_long ? "response body too large" : outcome.error;
    answer.failure = sink.too_long ? FetchFailure::Other : outcome.failure;
    return answer;
  }
  answer.body = std::move(sink.text);
  if (const auto* link = outcome.head.header("link")) answer.link = *link;
  return answer;
}

// The request carries no library filter, so it asks for three times n, at least 30, and picks
// items tagged gguf here: n = 20 asks for 60 and n = 5 for 30. Fewer than n may remain.
HubList fetch_trending_gguf_models(DownloadHttpClient& client, std::string_view base, std::uint32_t n) {
  auto items = fetch_list(client, base,
                          {{"sort", "downloads"},
                           {"direction", "-1"},
                           {"limit", std::to_string(std::max<std::uint32_t>(saturating_triple(n), 30))}},
                          {"trending request", "trending status", "trending body", "trending json"});
  if (!items) return items;
  std::vector<HfModelListItem> out;
  for (auto& item : *items) {
    // Tested before adding, so n = 0 gives an empty list.
    if (out.size() >= n) break;
    bool gguf = std::any_of(item.tags.begin(), item.tags.end(),
                            [](const std::string& t) { return ascii_lower(t) == "gguf"; });
    if (gguf) out.push_back(std::move(item));
  }
  return out;
}

// The library filter is part of the request, so the surplus asked for is simply cut to n, without
// a tag check.
HubList fetch_trending_mlx_models(DownloadHttpClient& client, std::string_view base, std::uint32_t n) {
  auto items = fetch_list(client, base,
                          {{"sort", "downloads"},
                           {"direction", "-1"},
                           {"filter", "library:mlx"},
                           {"limit", std::to_string(std::max<std::uint32_t>(saturating_triple(n), 30))}},
                          {"mlx trending request", "mlx trending status", "mlx trending body", "mlx trending json"});
  if (!items) return items;
  return first_n(std::move(*items), n);
}

HubList search_mlx_models(DownloadHttpClient& client, std::string_view base, std::string_view query,
                          std::uint32_t n) {
  // Asks for n items directly, without the surplus the trending lists request.
  return search_list(client, base, query, n, true,
                     {"mlx search request", "mlx search status", "mlx search body", "mlx search json"});
}

HubList search_models_raw(DownloadHttpClient& client, std::string_view base, std::string_view text,
                          std::uint32_t n) {
  // Without the library filter, the results may include models of any library.
  return search_list(client, base, text, n, false,
                     {"search raw request", "search raw status", "search raw body", "search raw json"});
}

}  // namespace norvix
