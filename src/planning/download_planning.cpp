/*
 * Turns a download request into a single task by narrowing it step by step: link, repository,
 * revision, file names, then a reused or new task. create_download_task drives the sequence; the
 * helpers before it do text work, Hub lookups or task table changes. Two or more chosen files go
 * to plan_bundle and a single one to plan_single, and both run under the mutex folder_lock keeps
 * for the target folder. The Hub listing is followed page by page on one origin, with
 * next_page_link and page_target turning each Link header into the next request. Validation and
 * Hub lookups come before the folder is created, so a request refused there leaves the disk as it
 * was.
 */
#include "planning/download_planning.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "downloads/manifest.h"
#include "downloads/strict_json.h"
#include "endpoints/hub_hosts.h"
#include "engine/model_catalog.h"
#include "engine/model_prechecks.h"
#include "hub/hub_client.h"
#include "hub/repo_files.h"
#include "base/uuid.h"

namespace norvix {
namespace {

constexpr const char* kTarget = "tarvel::commands::download";

// The alias is compared with the output of repo_alias_key, so a row matches only if it is written
// in that form: lower case, single "-" as separator, none at the ends.
struct RepoAlias {
  std::string_view alias;
  std::string_view repo;
};
// The array size is written out and must equal the row count. Spare slots would hold empty
// aliases, which an empty model id would match.
constexpr std::array<RepoAlias, 25> kBuiltinRepoAliases = {{
    {"qwen3.6-35b-a3b", "lmstudio-community/Qwen3.6-35B-A3B-GGUF"},
    {"qwen3.6-35b", "lmstudio-community/Qwen3.6-35B-A3B-GGUF"},
    {"qwen36-35b-a3b", "lmstudio-community/Qwen3.6-35B-A3B-GGUF"},
    {"qwen3.5-35b-a3b", "lmstudio-community/Qwen3.5-35B-A3B-GGUF"},
    {"qwen3.5-35b", "lmstudio-community/Qwen3.5-35B-A3B-GGUF"},
    {"qwen35-35b-a3b", "lmstudio-community/Qwen3.5-35B-A3B-GGUF"},
    {"qwen3.5-9b", "lmstudio-community/Qwen3.5-9B-GGUF"},
    {"qwen35-9b", "lmstudio-community/Qwen3.5-9B-GGUF"},
    {"glm-4.7-flash", "bartowski/zai-org_GLM-4.7-Flash-GGUF"},
    {"glm4.7-flash", "bartowski/zai-org_GLM-4.7-Flash-GGUF"},
    {"glm-4-7-flash", "bartowski/zai-org_GLM-4.7-Flash-GGUF"},
    {"step-3.5-flash", "ggml-org/Step-3.5-Flash-GGUF"},
    {"step3.5-flash", "ggml-org/Step-3.5-Flash-GGUF"},
    {"step-35-flash", "ggml-org/Step-3.5-Flash-GGUF"},
    {"kimi-2.5-lite", "mradermacher/Kimi-K2.5-BF16-Pruned-20B-GGUF"},
    {"kimi2.5-lite", "mradermacher/Kimi-K2.5-BF16-Pruned-20B-GGUF"},
    {"kimi-k2.5-lite", "mradermacher/Kimi-K2.5-BF16-Pruned-20B-GGUF"},
    {"gpt-oss-20b", "ggml-org/gpt-oss-20b-GGUF"},
    {"gpt-oss20b", "ggml-org/gpt-oss-20b-GGUF"},
    {"gpt-oss-120b", "ggml-org/gpt-oss-120b-GGUF"},
    {"gpt-oss120b", "ggml-org/gpt-oss-120b-GGUF"},
    {"gemma-4-26b-a4b", "bartowski/google_gemma-4-26B-A4B-it-GGUF"},
    {"gemma426b-a4b", "bartowski/google_gemma-4-26B-A4B-it-GGUF"},
    {"gemma-4-31b", "bartowski/google_gemma-4-31B-it-GGUF"},
    {"gemma431b", "bartowski/google_gemma-4-31B-it-GGUF"},
}};

// Splits at "/" and drops empty pieces, so "/a//b/" gives "a" and "b". The results are views into
// the argument, whose storage must outlive them.
std::vector<std::string_view> pieces_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The bound includes size() so that the piece after the last slash is handled; setting start
  // past the end is what stops the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// org/repo with each piece percent-encoded.
std::string encoded_repo(std::string_view repo_id) {
  // Needs a text with at least two pieces, as both are indexed without a check.
  // resolve_download_repo returns only such ids. The slash is added after encoding, so it stays a
  // path separator.
  auto pieces = pieces_of(repo_id);
  return percent_encode_segment(pieces[0]) + "/" + percent_encode_segment(pieces[1]);
}

// The search resumes behind each inserted text, so a replacement that contains the searched text
// is not replaced again. An empty search text would match at every position without end, hence the
// early return.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Moves links on the official hub or its CDN to the configured mirrors, for both http and https. A
// link to another host passes unchanged and is left to the allow-list check in
// create_download_task. With the official hub preferred, the link is only trimmed.
std::string normalize_link(std::string_view url, const HubEndpoints& e, bool official) {
  std::string link(trim(url));
  if (official) return link;
  const std::string hub = e.official_host();
  for (const std::string& from : {"https://www." + hub, "http://www." + hub, "https://" + hub, "http://" + hub}) {
    link = replace_all(std::move(link), from, e.mirror);
  }
  const std::string cdn = url_authority(e.official_cdn);
  for (const std::string& from : {"https://" + cdn, "http://" + cdn}) {
    link = replace_all(std::move(link), from, e.mirror_cdn);
  }
  return link;
}

// Takes the text after the last slash and cuts the query: "main/model.gguf?download=true" gives
// "model.gguf". Without a "?" find returns npos and substr keeps the rest.
std::string last_link_piece(std::string_view link) {
  std::string_view last = link.substr(link.rfind('/') == std::string_view::npos ? 0 : link.rfind('/') + 1);
  return std::string(trim(last.substr(0, last.find('?'))));
}

// Finds the two pieces before "resolve" behind a known host: "org/repo/resolve/main/f.gguf" has
// "resolve" at index 2, giving "org/repo". The host is sought in a lower-case copy, but the pieces
// are cut from the original so the repository keeps its case. The first marker found decides, even
// when no repository follows it.
std::optional<std::string> repo_from_link(std::string_view link, const HubEndpoints& e) {
  const std::string lower = ascii_lower(link);
  const std::array<std::string, 3> markers = {e.mirror_host() + "/", e.official_host() + "/",
                                              std::string(kUniversityMirrorHost) + "/hugging-face/"};
  for (const auto& marker : markers) {
    const auto at = lower.find(marker);
    if (at == std::string::npos) continue;
    auto pieces = pieces_of(link.substr(at + marker.size()));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i] != "resolve") continue;
      if (i >= 2) return std::string(pieces[i - 2]) + "/" + std::string(pieces[i - 1]);
      return std::nullopt;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Accepts abbreviated hashes from 7 digits up to the 64 of a SHA-256. The cast matters because
// isxdigit is undefined for negative char values.
bool is_hex_sha(std::string_view s) {
  return s.size() >= 7 && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Log text only: quotes inside the value are not escaped.
std::string debug_option(const std::optional<std::string>& v) {
  return v ? "Some(\"" + *v + "\")" : std::string("None");
}

// One mutex per task folder, so two plans for one folder run one after the other.
std::shared_ptr<std::mutex> folder_lock(const std::string& folder) {
  // The registry mutex guards only the lookup; the caller locks the returned mutex itself. Entries
  // are never removed, so one folder string keeps the same mutex for the life of the process. The
  // key is the plain string, so two spellings of a path would get two mutexes.
  static std::mutex registry_mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mu);
  auto& slot = registry[folder];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Only a Completed task with a known total that has been reached is refused. Completed with 100 of
// 100 bytes leads to a new task, while Completed with 90 of 100, or with total 0 (unknown), is
// taken up again.
bool is_reusable(const DownloadTask& t) {
  return !(t.status == DownloadStatus::Completed && t.total_bytes > 0 && t.downloaded_bytes >= t.total_bytes);
}

// The search and the insert happen within one queue write, so two callers cannot both add the same
// id.
void ensure_queued(DownloadManagerState& state, const std::string& id) {
  state.with_queue_write([&](std::vector<std::string>& queue) {
    if (std::find(queue.begin(), queue.end(), id) == queue.end()) queue.push_back(id);
  });
}

// Sizes the folder's manifest vouches for, by file name: those of the files
// whose download finished.
std::map<std::string, std::uint64_t> sealed_sizes(const std::filesystem::path& dir) {
  // A missing or unreadable manifest gives an empty map, which callers treat as nothing being
  // vouched for.
  std::map<std::string, std::uint64_t> out;
  const auto text = read_download_manifest_file(dir);
  if (!text) return out;
  auto manifest = parse_download_manifest(*text);
  if (!manifest) return out;
  for (const auto& a : manifest->artifacts) {
    // An expected size of 0 stands for unknown, so it is no use as a fallback and is left out.
    if (a.expected_bytes > 0 && artifact_completed(*manifest, a)) out[a.name] = a.expected_bytes;
  }
  return out;
}

// One file on its way through the plan. expected stays empty until a size probe succeeds, and name
// is also the key under which the manifest records the file.
struct PlannedFile {
  std::string name;
  std::string url;
  std::filesystem::path local_path;
  std::optional<std::uint64_t> expected;
  bool listed = true;  // the Hub's listing holds it
};

// Records the new task's files in the folder's manifest; each file already
// complete on disk is recorded finished in the same locked step, so a finished
// file is never unsealed by a new task.
void write_task_manifest(const std::filesystem::path& dir, const std::vector<PlannedFile>& files) {
  // Read before the manifest is written below, since the sizes recorded so far are the fallback
  // for failed probes.
  const auto vouched = sealed_sizes(dir);
  std::vector<ManifestArtifact> artifacts;
  for (const auto& f : files) {
    std::uint64_t size = f.expected.value_or(0);
    // If the probe gave no size but the old manifest holds this file as finished with 4096 bytes,
    // 4096 is recorded instead of 0.
    if (size == 0) {
      auto it = vouched.find(f.name);
      if (it != vouched.end()) size = it->second;
    }
    artifacts.push_back({f.name, size, true});  // finished at once when already whole
  }
  // A failed write is only logged: both callers have already added the task to the state, so the
  // plan still succeeds.
  auto written = write_download_manifest(dir, artifacts);
  if (!written) log::warn(kTarget, "写入下载清单失败（未下完时可能仍可误加载）: " + written.error());
}

// Sizes and status keep their defaults. local_path is the file itself for a single download but
// the folder for a bundle, and the reuse searches rely on that difference.
DownloadTask new_task(const std::string& repo, const std::string& display, const std::string& url,
                      const std::string& local_path) {
  DownloadTask t;
  t.id = "dl-" + random_uuid_v4();
  t.model_id = repo;
  t.model_name = display;
  t.url = url;
  t.local_path = local_path;
  t.created_at = static_cast<std::uint64_t>(now_secs());
  return t;
}

// Reuses a bundle task of the same repository with the same files, or creates one. The caller must
// hold the folder's mutex, otherwise two plans could both find nothing and add the same bundle
// twice.
std::vector<std::string> plan_bundle(DownloadManagerState& state, const std::string& repo, const std::string& display,
                                     const std::filesystem::path& dir, std::vector<PlannedFile> files) {
  // The id is returned as a copy, because the task table may change as soon as the read access
  // ends.
  auto existing = state.with_tasks_read([&](const DownloadTaskMap& tasks) -> std::optional<std::string> {
    for (const auto& [id, t] : tasks) {
      if (t.model_id != repo || !t.bundle_files || t.bundle_files->size() < 2 || !is_reusable(t)) continue;
      // Equal lengths are required before the loop below, which indexes both lists with one
      // counter.
      if (t.bundle_files->size() != files.size()) continue;
      bool same = true;
      // Paths are compared position by position, so the same files in another order count as a
      // different bundle.
      for (std::size_t i = 0; i < files.size(); ++i) same = same && (*t.bundle_files)[i].local_path == files[i].local_path.string();
      if (same) return id;
    }
    return std::nullopt;
  });
  if (existing) {
    // A task that can be continued may have left the queue, so it is put back; its sizes and file
    // list are not touched here.
    ensure_queued(state, *existing);
    log::info(kTarget, "Reuse bundle task for " + repo + " -> " + *existing);
    return {*existing};
  }
  DownloadHttpClient client(state.client_config());
  std::vector<DownloadBundleFile> bundle;
  // The total is known only once every file's size is; until then it is 0
  // (unknown), never the sum of the sizes that came back.
  std::uint64_t total = 0;
  bool every_size_known = true;
  for (auto& f : files) {
    // Probing is network I/O, so it runs outside the task table access. A probe that finds nothing
    // leaves expected empty instead of failing the plan.
    RemoteSize size = probe_remote_size(client, f.url);
    if (size.found) f.expected = size.size;
    total += f.expected.value_or(0);
    every_size_known = every_size_known && f.expected.has_value();
    bundle.push_back({f.url, f.local_path.string(), f.expected});
  }
  // With sizes 300 and unknown the total becomes 0, not 300. is_reusable then keeps accepting the
  // task, as it never counts a total of 0 as reached.
  if (!every_size_known) total = 0;
  // The bundle is represented by its first file's address and by the folder, while the individual
  // addresses and paths are in bundle_files.
  DownloadTask task = new_task(repo, display, files.front().url, dir.string());
  task.total_bytes = total;
  task.downloaded_bytes = sum_file_sizes(bundle);
  task.bundle_files = bundle;
  // Copied now because the task is moved into the state on the next line.
  const std::string id = task.id;
  state.add_task(std::move(task));
  write_task_manifest(dir, files);
  log::info(kTarget, "Created bundle task " + id + " (" + std::to_string(files.size()) + " files)");
  return {id};
}

// Reuses or creates the task for one file, under the same folder mutex as plan_bundle. An empty
// result is the refusal signal: the Hub said the file does not exist, and create_download_task
// turns that into a not-found error.
std::vector<std::string> plan_single(DownloadManagerState& state, const std::string& repo, const std::string& display,
                                     const std::filesystem::path& dir, PlannedFile file) {
  const std::string local = file.local_path.string();
  auto existing = state.with_tasks_read([&](const DownloadTaskMap& tasks) -> std::optional<std::string> {
    for (const auto& [id, t] : tasks) {
      // The file path alone identifies the task. Bundle tasks carry the folder as local_path, so
      // they do not match a file here.
      if (t.local_path == local && is_reusable(t)) return id;
    }
    return std::nullopt;
  });
  std::vector<std::string> ids;
  if (existing) {
    ensure_queued(state, *existing);
    ids.push_back(*existing);
  } else {
    DownloadHttpClient client(state.client_config());
    // A new task records its file in the folder's download record. A file the
    // listing did not show may not exist: when the Hub says so, the plan is
    // refused and the record and the files stay as they were.
    if (!file.listed && read_download_manifest_file(dir)) {
      const FetchOutcome head = client.head(file.url);
      // Only 404 and 410 state that the file is absent. Other answers, such as 403 or 500, do not
      // prove that, so planning goes on.
      if (head.head.status == 404 || head.head.status == 410) {
        log::warn(kTarget, "the Hub has no file " + file.name + " in " + repo + " (" + status_text(head.head.status) +
                               "); the folder's download record is kept");
        return {};
      }
    }
    RemoteSize size = probe_remote_size(client, file.url);
    if (size.found) file.expected = size.size;
    DownloadTask task = new_task(repo, display, file.url, local);
    ids.push_back(task.id);
    state.add_task(std::move(task));
    // Written after the probe, so the manifest gets the size found above.
    write_task_manifest(dir, {file});
  }
  log::info(kTarget, "Download task(s) created: " + debug_id_list(ids));
  return ids;
}

// Picks file names in a fixed order: the requested name, then a GGUF file matching the preference,
// then an MLX bundle. If none applies, the request fails as not found.
Result<std::vector<std::string>> choose_files(const std::vector<std::string>& paths, const std::string& repo,
                                              const std::optional<std::string>& artifact,
                                              const std::optional<std::string>& preference) {
  // A file asked for by name (with a plain extension) is used even when the
  // listing does not show it; the plan checks that the Hub has it before it
  // adds it to a folder's download record (plan_single).
  std::optional<std::string> chosen = artifact ? artifact : choose_gguf_file(paths, repo, preference);
  std::vector<std::string> names;
  if (chosen) {
    // One choice may expand to several names here, and two or more send the request to
    // plan_bundle.
    names = expand_gguf_parts(*chosen, paths);
  } else if (auto mlx = select_mlx_bundle(paths)) {
    names = std::move(*mlx);
  } else {
    return Err(AppError::not_found("仓库 " + repo +
                                   " 中未找到可用 .gguf（已排除 mmproj/imatrix）或 MLX 布局（需根目录 config.json + .safetensors）"));
  }
  // The names can come from the remote listing and later become local paths, so each must pass
  // validation. One bad name refuses the whole request, as a partial set of files would be an
  // unusable model.
  for (auto& n : names) {
    auto valid = validate_download_file_name(n);
    if (!valid) return Err(valid.error());
    n = std::move(*valid);
  }
  return names;
}

}  // namespace

std::string debug_id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", \"" : "\"") + ids[i] + "\"";
  return out + "]";
}

// Checks the shape only. "org//repo/" passes because empty pieces are dropped, so callers that
// need the canonical form must rejoin the pieces as resolve_download_repo does.
bool is_hf_repo_id(std::string_view text) {
  auto pieces = pieces_of(text);
  if (pieces.size() != 2) return false;
  for (auto p : pieces) {
    if (std::any_of(p.begin(), p.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) return false;
  }
  return true;
}

// For example " Qwen3.5__9B " is trimmed and lowered to "qwen3.5__9b", becomes "qwen3.5--9b", and
// folds to "qwen3.5-9b", which is a built-in alias.
std::string repo_alias_key(std::string_view text) {
  std::string lowered = ascii_lower(trim(text));
  for (char& c : lowered) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '_') c = '-';
  }
  std::string out;
  for (char c : lowered) {
    // The empty check removes leading dashes and the back check folds runs, so at most one
    // trailing dash can remain for the single pop_back below.
    if (c == '-' && (out.empty() || out.back() == '-')) continue;
    out += c;
  }
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Sources are tried in order of precedence: hf_repo, model_id as a repository, built-in alias,
// catalog row, then the link. Each step runs only while nothing is found, so a malformed hf_repo
// is passed over instead of failing the request.
std::optional<std::string> resolve_download_repo(const DownloadRequest& r, const HubEndpoints& endpoints,
                                                  std::string_view link) {
  std::optional<std::string> found;
  if (r.hf_repo && is_hf_repo_id(trim(*r.hf_repo))) found = std::string(trim(*r.hf_repo));
  if (!found && is_hf_repo_id(trim(r.model_id))) found = std::string(trim(r.model_id));
  const std::string key = repo_alias_key(r.model_id);
  for (const auto& a : kBuiltinRepoAliases) {
    if (!found && a.alias == key) found = std::string(a.repo);
  }
  for (const auto& row : kBuiltinCatalog) {
    if (!found && (row.hf_repo == trim(r.model_id) || repo_alias_key(row.name) == key)) found = std::string(row.hf_repo);
  }
  if (!found && !link.empty()) found = repo_from_link(link, endpoints);
  if (!found) return std::nullopt;
  // Rejoining drops empty pieces, so "org//repo" becomes "org/repo". An id refused from here on
  // ends the search; no later source is tried.
  auto pieces = pieces_of(*found);
  if (pieces.size() != 2) return std::nullopt;
  std::string joined = std::string(pieces[0]) + "/" + std::string(pieces[1]);
  if (!is_valid_repo_id(joined)) return std::nullopt;
  return joined;
}

// Any failure falls back to "main", so a Hub that cannot report a commit does not stop the
// download. On success the hash is used for both the listing and the file addresses, which ties
// them to one commit.
std::string hub_resolve_revision(DownloadHttpClient& client, std::string_view base, std::string_view repo_id) {
  auto api = hub_models_api_url(base);
  if (!api) return "main";
  const HubAnswer answer = hub_get(client, *api + "/" + encoded_repo(repo_id));
  if (answer.failed == HubAnswer::Step::Request) {
    log::warn(kHubLogTarget, "hub_resolve_revision: 请求失败 repo=" + std::string(repo_id), {{"cause", answer.error}});
    return "main";
  }
  if (answer.failed == HubAnswer::Step::Status) {
    log::warn(kHubLogTarget, "hub_resolve_revision: HTTP " + status_text(answer.status) + " repo=" + std::string(repo_id));
    return "main";
  }
  if (answer.failed != HubAnswer::Step::Ok) return "main";
  // Parsing without exceptions yields a discarded value for bad JSON; is_object is then false and
  // the fallback applies.
  nlohmann::json doc = nlohmann::json::parse(answer.body, nullptr, false);
  if (doc.is_object() && doc.contains("sha") && doc["sha"].is_string() && is_hex_sha(doc["sha"].get<std::string>())) {
    return doc["sha"].get<std::string>();
  }
  return "main";
}

// Walks the header entry by entry: for <a>; rel="prev", <b>; rel="next" the first entry has no
// match and "b" is returned. An unclosed "<" ends the search with an empty result.
std::string next_page_link(std::string_view header) {
  std::size_t at = 0;
  while (at < header.size()) {
    const auto open = header.find('<', at);
    if (open == std::string_view::npos) return {};
    const auto close = header.find('>', open + 1);
    if (close == std::string_view::npos) return {};
    const std::string_view target = header.substr(open + 1, close - open - 1);
    // The parameters run to the next entry's "<" (a "," between them ends this one).
    auto end = header.find('<', close + 1);
    if (end == std::string_view::npos) end = header.size();
    std::string_view params = header.substr(close + 1, end - close - 1);
    while (!params.empty()) {
      const auto cut = params.find_first_of(";,");
      std::string param = ascii_lower(trim(params.substr(0, cut)));
      params = cut == std::string_view::npos ? std::string_view() : params.substr(cut + 1);
      // The prefix test also lets through names such as "relx"; the check for "=" right after
      // "rel" rejects those.
      if (!param.starts_with("rel")) continue;
      std::string_view value = trim(std::string_view(param).substr(3));
      if (!value.starts_with('=')) continue;
      value = trim(value.substr(1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // rel may hold several relation types, separated by blanks.
      for (std::size_t p = 0; p <= value.size();) {
        auto q = value.find(' ', p);
        if (q == std::string_view::npos) q = value.size();
        // Whole relation types are compared, so rel="prev next" matches but rel="nextpage" does
        // not.
        if (value.substr(p, q - p) == "next") return std::string(trim(target));
        p = q + 1;
      }
    }
    at = end;
  }
  return {};
}

namespace {

// "scheme://host[:port]" of an absolute address, lower case; empty when it has none.
std::string origin_of(std::string_view url) {
  const auto colon = url.find("://");
  const std::string authority = url_authority(url);
  if (colon == std::string_view::npos || authority.empty()) return {};
  return ascii_lower(url.substr(0, colon)) + "://" + authority;
}

// Whether a reference starts with a scheme ("https:", RFC 3986).
bool has_scheme(std::string_view ref) {
  // A colon further on does not count: in "tree?cursor=a:b" the "?" before the colon is no scheme
  // character, so the text is a relative reference.
  const auto colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(ref.front()))) {
    return false;
  }
  return std::all_of(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// The path and query of an absolute address ("/" when it has no path).
std::string_view path_and_query(std::string_view url) {
  // The search starts behind "://" so that its slashes are not taken for the path. The result is a
  // view into the address.
  const auto scheme = url.find("://");
  const auto start = url.find_first_of("/?", scheme == std::string_view::npos ? 0 : scheme + 3);
  return start == std::string_view::npos ? std::string_view("/") : url.substr(start);
}

// The path and query a next-page link names, resolved against the page that
// named it (`page`: its path and query). Its scheme and host do not count: a
// mirror may pass on the upstream Hub's own absolute links, and every page is
// read from the Hub the listing began on.
std::string page_target(std::string_view link, std::string_view page) {
  // With the page "/api/tree/main?recursive=true", "?cursor=2" gives "/api/tree/main?cursor=2",
  // "next?c=2" gives "/api/tree/next?c=2", and an absolute link keeps only its path and query. A
  // bare fragment resolves to the page itself, which the caller's loop check then catches.
  std::string_view ref = link.substr(0, link.find('#'));
  if (has_scheme(ref)) ref.remove_prefix(ref.find(':') + 1);
  if (ref.starts_with("//")) {
    const auto end = ref.find_first_of("/?", 2);
    ref = end == std::string_view::npos ? std::string_view() : ref.substr(end);
    if (!ref.starts_with('/')) return "/" + std::string(ref);
  }
  if (ref.starts_with('/')) return std::string(ref);
  const std::string_view path = page.substr(0, page.find('?'));
  if (ref.empty()) return std::string(page);
  if (ref.starts_with('?')) return std::string(path) + std::string(ref);
  return std::string(path.substr(0, path.rfind('/') + 1)) + std::string(ref);
}

// These bounds keep a server that keeps naming new pages from holding the caller forever or
// growing the list without limit.
constexpr std::size_t kMaxTreePages = 200;
constexpr std::size_t kMaxTreeFiles = 200000;

}  // namespace

Result<std::vector<std::string>, std::string> hub_list_repo_files(DownloadHttpClient& client, std::string_view base,
                                                                  std::string_view repo_id, std::string_view revision) {
  auto api = hub_models_api_url(base);
  if (!api) return Err(std::string("tree request"));
  std::string rev(trim(revision));
  if (rev.empty()) rev = "main";
  std::string url = *api + "/" + encoded_repo(repo_id) + "/tree/" + percent_encode_segment(rev) + "?recursive=true";
  // Fixed once from the first address; later pages replace only the path and query behind it.
  const std::string origin = origin_of(url);
  std::set<std::string> asked;
  std::vector<std::string> paths;
  // The detailed cause goes to the log, while the caller gets just the label.
  auto refuse = [&](const char* label, const std::string& why) -> Result<std::vector<std::string>, std::string> {
    log::warn(kHubLogTarget, std::string(label) + " failed", {{"cause", why}});
    return Err(std::string(label));
  };
  // A listing stopped by its own bounds says which one.
  auto refuse_pages = [&](const std::string& why,
                          const std::string& detail) -> Result<std::vector<std::string>, std::string> {
    log::warn(kHubLogTarget, "tree pages failed", {{"cause", why + detail}});
    return Err("tree pages: " + why);
  };
  // The listing comes in pages, each naming the next in its Link header
  // (rel="next"); every page is read, within a bound, from the same Hub.
  for (;;) {
    // Stored as path and query because page_target returns that form; whole addresses would never
    // match in the loop check below.
    asked.insert(std::string(path_and_query(url)));
    const HubAnswer answer = hub_get(client, url);
    // Indexed by the numeric value of HubAnswer::Step, so the labels must stay in the order of its
    // enumerators.
    const char* labels[] = {"", "tree request", "tree status", "tree body"};
    if (answer.failed != HubAnswer::Step::Ok) return refuse(labels[static_cast<int>(answer.failed)], answer.error);
    auto doc = parse_json_no_duplicate_keys(answer.body);
    if (!doc) return refuse("tree json", doc.error());
    if (!doc->is_array()) return refuse("tree json", "not an array");
    for (const auto& item : *doc) {
      const nlohmann::json* type = nullptr;
      const nlohmann::json* path = nullptr;
      // Entries may be objects with "type" and "path" or two-element arrays in that order. Both
      // pointers are set together, so testing type for null covers path too.
      if (item.is_object() && item.contains("type") && item.contains("path")) {
        type = &item["type"];
        path = &item["path"];
      } else if (item.is_array() && item.size() == 2) {
        type = &item[0];
        path = &item[1];
      }
      // One malformed entry fails the whole listing, since skipping it could hide a file and lead
      // to an incomplete choice.
      if (type == nullptr || !type->is_string() || !path->is_string()) return refuse("tree json", "item is not a tree entry");
      if (type->get<std::string>() == "file") paths.push_back(path->get<std::string>());
    }
    if (paths.size() > kMaxTreeFiles) return refuse_pages("more than " + std::to_string(kMaxTreeFiles) + " files", "");
    const std::string link = next_page_link(answer.link);
    if (link.empty()) return paths;
    std::string next = page_target(link, path_and_query(url));
    if (asked.contains(next)) return refuse_pages("a page names a page read before (a loop)", ": " + link);
    // Each page read adds one new entry, so the set's size is the page count. A listing that ends
    // on page 200 has already returned above; only a link to page 201 is refused.
    if (asked.size() == kMaxTreePages) {
      return refuse_pages("more than " + std::to_string(kMaxTreePages) + " pages", "");
    }
    url = origin + next;
  }
}

Result<std::vector<std::string>> create_download_task(DownloadManagerState& state, const HubEndpoints& endpoints,
                                                      const std::filesystem::path& models_root,
                                                      const DownloadRequest& r) {
  log::info(kTarget, "Creating download task(s) model_id=" + r.model_id + " hf_repo=" + debug_option(r.hf_repo));
  std::optional<std::string> preference;
  // Brings the quantization to one spelling before matching: "Q4-K-M" becomes "q4_k_m".
  if (r.quantization) preference = replace_all(ascii_lower(*r.quantization), "-", "_");
  const std::string base = mirror_endpoint_url(endpoints, r.preferred_mirror);
  const bool official = r.preferred_mirror && trim(*r.preferred_mirror) == endpoints.official_host();
  std::string link;
  if (r.url && !trim(*r.url).empty()) {
    // Rewriting comes before the allow-list check so that the check sees the address that would
    // actually be requested.
    link = normalize_link(*r.url, endpoints, official);
    if (!DownloadAllowList::for_endpoints(endpoints).allows(link)) {
      return Err(AppError::invalid_argument("下载地址不在允许的 Hub 镜像域名内（防 SSRF）"));
    }
  }
  // Runs while the link is still set, because the link may be the only source of the repository
  // and is dropped below when it does not name a file directly.
  auto repo = resolve_download_repo(r, endpoints, link);
  if (!repo) {
    return Err(AppError::invalid_argument("无法解析 HuggingFace 仓库 id（需要 org/repo，或内置别名如 qwen3.5-9b）: " +
                                          r.model_id));
  }
  if (!link.empty() && !(contains(ascii_lower(link), "/resolve/") && has_simple_extension(last_link_piece(link)))) {
    log::info(kTarget, "download url is not a direct /resolve/… blob link; using Hub file list instead (" + link + ")");
    link.clear();
  }
  const std::string display = r.model_name.value_or(*repo);
  DownloadHttpClient hub = hub_http_client(endpoints);
  // A direct link is requested as given, so no revision has to be looked up for it.
  const std::string revision = link.empty() ? hub_resolve_revision(hub, base, *repo) : "main";

  std::optional<std::string> artifact;
  if (r.artifact_filename && !trim(*r.artifact_filename).empty()) {
    auto valid = validate_download_file_name(*r.artifact_filename);
    if (!valid) return Err(valid.error());
    // A valid name without a plain extension is ignored here, and the choice falls back to the
    // listing.
    if (has_simple_extension(*valid)) artifact = *valid;
  }
  std::vector<std::string> names;
  std::vector<std::string> listing;  // the Hub's file list (none for a direct link)
  if (!link.empty()) {
    // With a direct link, a given artifact name decides only the local file name; the address
    // stays the link.
    auto valid = validate_download_file_name(artifact.value_or(last_link_piece(link)));
    if (!valid) return Err(valid.error());
    names.push_back(*valid);
  } else {
    auto paths = hub_list_repo_files(hub, base, *repo, revision);
    if (!paths) return Err(AppError::network("无法列出仓库文件（请检查仓库名或网络/镜像设置）: " + paths.error()));
    auto chosen = choose_files(*paths, *repo, artifact, preference);
    if (!chosen) return Err(chosen.error());
    names = std::move(*chosen);
    listing = std::move(*paths);
  }

  auto dir = local_model_dir_for_repo(models_root, *repo);
  if (!dir) return Err(AppError::io("创建下载目录失败: " + dir.error()));
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return Err(AppError::io("创建下载目录失败: " + ec.message()));

  std::vector<PlannedFile> files;
  for (const auto& name : names) {
    std::string url = !link.empty() ? link
                                    : std::string(trim(base)) + "/" + encoded_repo(*repo) + "/resolve/" +
                                          percent_encode_segment(revision) + "/" + percent_encode_segment(name);
    // For a direct link the listing is empty, so the file counts as unlisted and plan_single asks
    // the Hub about it before changing an existing record.
    const bool listed = std::find(listing.begin(), listing.end(), name) != listing.end();
    files.push_back({name, std::move(url), *dir / name, std::nullopt, listed});
  }
  // Declared before the guard so that it is destroyed after it, which keeps the mutex alive until
  // it is unlocked.
  auto lock = folder_lock(dir->string());
  std::lock_guard guard(*lock);
  if (files.size() >= 2) return plan_bundle(state, *repo, display, *dir, std::move(files));
  auto ids = plan_single(state, *repo, display, *dir, std::move(files.front()));
  if (ids.empty()) return Err(AppError::not_found("仓库 " + *repo + " 中没有文件 " + names.front()));
  return ids;
}

}  // namespace norvix
