// Download planning: turns what the user asked for (a repository id, an
// alias, a catalog name or a file link) into one download task of the
// manager, reusing a task that can still be continued. It resolves the
// repository, asks the Hub for the revision and the file list, chooses the
// files, prepares the task folder and its manifest. It starts no transfer.
// It joins the Hub client and the transfers, so it sits above both.
//
// Blocking (Hub requests, size probes, file system); run it on the blocking
// pool. Calls for one task folder are serialised from the reuse search to the
// insert; the state's table locks are only held briefly, never across I/O.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "downloads/http_client.h"
#include "downloads/manager_state.h"
#include "endpoints/hub_endpoints.h"

namespace norvix {

struct DownloadRequest {
  std::string model_id;
  std::optional<std::string> model_name;
  std::optional<std::string> url;
  std::optional<std::string> hf_repo;
  std::optional<std::string> artifact_filename;
  std::optional<std::string> quantization;
  std::optional<std::string> preferred_mirror;
};

// The ids of the reused or new task (exactly one). A failure changes no task,
// queue or manifest.
Result<std::vector<std::string>> create_download_task(DownloadManagerState& state, const HubEndpoints& endpoints,
                                                      const std::filesystem::path& models_root,
                                                      const DownloadRequest& request);

// ["id1", "id2"]: the ids quoted, joined by ", ", in brackets.
std::string debug_id_list(const std::vector<std::string>& ids);

// Two non-empty pieces between slashes (empty pieces dropped), no blank in either.
bool is_hf_repo_id(std::string_view text);
// Trimmed, lower case, whitespace and "_" as "-", runs of "-" folded, ends cut.
std::string repo_alias_key(std::string_view text);
// The repository for the request, or nullopt (the request then fails).
std::optional<std::string> resolve_download_repo(const DownloadRequest& request, const HubEndpoints& endpoints,
                                                  std::string_view normalized_link);

// The address of the entry with the relation type "next" in a Link header
// ("<url>; rel=\"next\", ..."), trimmed; empty when there is none.
std::string next_page_link(std::string_view header);

// The commit hash the Hub reports (7 to 64 hex digits), else "main".
std::string hub_resolve_revision(DownloadHttpClient& client, std::string_view base, std::string_view repo_id);
// The file paths of the repository in listing order, or the failed step's
// label: "tree request", "tree status", "tree body", "tree json", or "tree
// pages: " and the bound it broke. The listing is read page by page,
// following each answer's Link header (rel="next") to the end: at most 200
// pages and 200,000 files, every page on the Hub of the first one (its
// scheme, host and port, whatever host the link names: only the link's path
// and query count) and none twice; a listing past a bound, or a next page
// read before, fails with "tree pages: ...".
Result<std::vector<std::string>, std::string> hub_list_repo_files(DownloadHttpClient& client, std::string_view base,
                                                                  std::string_view repo_id, std::string_view revision);

}  // namespace norvix
