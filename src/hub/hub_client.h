// The Hub client: read-only GETs of the Hub's model API (trending lists,
// searches, one repository's details, the revision and file tree of a
// repository), the list-item record its answers are read into, and the URL
// rules they share. Requests go through the download client, so every hop,
// redirects included, passes the allow-list; answers are bounded in size.
//
// Plain functions over a client the caller owns; a client serves one thread at
// a time and blocks in libcurl (run it on the blocking pool).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "downloads/http_client.h"
#include "endpoints/hub_endpoints.h"

namespace norvix {

// The log target of Hub requests: a failed step logs its cause here at warn
// level, while the error value stays the step's label.
inline constexpr const char* kHubLogTarget = "tarvel::hf_hub_client";

// The largest Hub answer read; a longer body fails the body step.
inline constexpr std::size_t kMaxHubBodyBytes = 16u << 20;

struct HfModelListItem {
  std::string id;
  std::optional<std::string> author;
  std::optional<std::uint64_t> likes;
  std::optional<std::uint64_t> downloads;
  std::optional<bool> is_private;
  std::vector<std::string> tags;
  std::optional<std::string> pipeline_tag;
  std::optional<std::string> library_name;
  std::optional<std::string> last_modified;
  std::optional<std::string> created_at;
};

// A client with the Hub settings (user agent, 15 s connect, 60 s whole request)
// and the allow-list of the endpoints.
DownloadHttpClient hub_http_client(const HubEndpoints& endpoints);

// Base without trailing slashes + "/api/models"; the label "parse api base"
// when the result is no absolute URL.
Result<std::string, std::string> hub_models_api_url(std::string_view base);
// Base without trailing slashes + "/api/models/" + id without leading slashes.
std::string hub_details_url(std::string_view base, std::string_view model_id);
// key=value pairs, form-encoded, joined by "&".
std::string form_encode_query(const std::vector<std::pair<std::string, std::string>>& params);
// Percent-encodes everything but the unreserved characters (one URL path segment).
std::string percent_encode_segment(std::string_view text);

// A JSON array of list items; the error is a short English text.
Result<std::vector<HfModelListItem>, std::string> parse_hub_model_list(std::string_view body);

// What a GET of one Hub address gave.
struct HubAnswer {
  enum class Step { Ok, Request, Status, Body } failed = Step::Ok;
  long status = 0;
  std::string body;
  std::string error;  // the client's own text for a failure
  FetchFailure failure = FetchFailure::None;  // its kind, for a request or body that failed
  std::string link;   // the answer's Link header (pagination), empty when none
};
HubAnswer hub_get(DownloadHttpClient& client, std::string_view url);

// The fetch operations; the error is the label of the failed step.
using HubList = Result<std::vector<HfModelListItem>, std::string>;
HubList fetch_trending_gguf_models(DownloadHttpClient& client, std::string_view base, std::uint32_t n);
HubList fetch_trending_mlx_models(DownloadHttpClient& client, std::string_view base, std::uint32_t n);
HubList search_mlx_models(DownloadHttpClient& client, std::string_view base, std::string_view query,
                          std::uint32_t n);
HubList search_models_raw(DownloadHttpClient& client, std::string_view base, std::string_view text,
                          std::uint32_t n);

}  // namespace norvix
