/*
 * Builds the list of model ids the server recognises and matches requested names against it. The
 * list is put together afresh from the active id, the environment and the served ids, while alias
 * rows come from the store. Resolution and the alias listing both test alias targets against that
 * list, so a row whose target is not listed has no effect. Nothing is cached here, so a caller
 * that lists and resolves for one answer should pass the same inputs to both.
 */
#include "server/model_resolve.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "storage/app_store.h"

namespace norvix {
namespace {

// The first entry for an id wins, owner included. The comparison is exact, so "Org/a" and "org/a"
// are two entries.
void add_unique(std::vector<ModelInfo>& list, std::string id, std::string owner) {
  for (const auto& e : list) {
    if (e.id == id) return;
  }
  list.push_back(ModelInfo{std::move(id), "model", kModelCreatedSecs, std::move(owner)});
}

// Gives no entry when the variable is unset, blank, not valid UTF-8 or names a path that does not
// exist. The error_code overload of exists() turns a file system error into "no entry" instead of
// an exception.
std::optional<std::string> model_path_entry() {
  const char* raw = std::getenv("VESMAR_MODEL_PATH");
  if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
  const std::string path(trim(raw));
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  // The last normal component ("dir/" names "dir").
  std::filesystem::path p(path);
  std::string name;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (!s.empty() && s != "/" && s != "." && s != "..") name = s;
    // A ".." discards the name found so far without going back to an earlier one: "a/b/.." yields
    // no entry, while "a/../b" yields "b".
    if (s == "..") name.clear();
  }
  if (p.filename() == "..") return std::nullopt;
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

nlohmann::ordered_json model_info_to_json(const ModelInfo& info) {
  return {{"id", info.id}, {"object", info.object}, {"created", info.created}, {"owned_by", info.owned_by}};
}

// Only the first slash counts, so "a/b/c" belongs to "a"; "/name" and "org/" have an empty side
// and count as local.
std::string owner_of_model_id(std::string_view id) {
  const auto slash = id.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == id.size()) return "local";
  return std::string(id.substr(0, slash));
}

// The order of the calls is the order of the result, and add_unique skips repeats: an active id
// that is also served appears once, in the earlier place.
std::vector<ModelInfo> list_canonical_models(const std::optional<std::string>& active_model_id,
                                             const std::vector<std::string>& served_ids, bool list_mock) {
  std::vector<ModelInfo> list;
  if (list_mock) add_unique(list, "mocktool", "local-dev");
  if (active_model_id && !active_model_id->empty()) {
    add_unique(list, *active_model_id, owner_of_model_id(*active_model_id));
  }
  if (auto name = model_path_entry()) add_unique(list, *name, owner_of_model_id(*name));
  for (const auto& id : served_ids) {
    if (!id.empty()) add_unique(list, id, owner_of_model_id(id));
  }
  return list;
}

// One bad row fails the whole load; no partial list is returned.
Result<std::vector<ModelAliasRow>> load_openai_model_aliases(AppStore& store) {
  return store.with_db([](SqliteDb& db) -> Result<std::vector<ModelAliasRow>> {
    auto stmt = Statement::prepare(
        db, "SELECT alias, canonical_model_id FROM openai_model_alias ORDER BY alias COLLATE NOCASE",
        "prepare openai_model_alias_list");
    if (!stmt) return Err{std::move(stmt).error()};
    std::vector<ModelAliasRow> rows;
    bool first = true;
    while (true) {
      // The first step is what runs the query, so its failure gets a different label from a
      // failure on a later row.
      auto more = stmt->step(first ? "query openai_model_alias" : "openai_model_alias row");
      first = false;
      if (!more) return Err{std::move(more).error()};
      if (!*more) break;
      auto alias = stmt->require_text(0, "alias");
      if (!alias) return Err{std::move(alias).error()};
      auto canonical = stmt->require_text(1, "canonical_model_id");
      if (!canonical) return Err{std::move(canonical).error()};
      rows.emplace_back(std::move(alias).value(), std::move(canonical).value());
    }
    return rows;
  });
}

// A missing store or a failed read counts as "no aliases", so exact ids and last segments still
// resolve.
std::vector<ModelAliasRow> read_model_aliases_or_empty(const std::shared_ptr<AppStore>& store) {
  if (!store) return {};
  auto rows = load_openai_model_aliases(*store);
  if (!rows) {
    log::warn("openai_model_alias", "list failed: " + rows.error().to_string());
    return {};
  }
  return std::move(rows).value();
}

std::optional<std::string> find_model_id_by_last_segment(std::vector<std::string>::const_iterator& cursor,
                                                         std::vector<std::string>::const_iterator end,
                                                         std::string_view name) {
  while (cursor != end) {
    // The cursor moves past the id before the test, so calling again after a match continues
    // behind it and a caller's loop ends.
    const std::string& id = *cursor++;
    const auto slash = id.rfind('/');
    if (slash != std::string::npos && std::string_view(id).substr(slash + 1) == name) return id;
  }
  return std::nullopt;
}

// Tries the exact id first, then aliases, then the last segment, so an alias can never hide a
// listed id of the same spelling. Ids compare by exact case, aliases without regard to case. A
// result is always an id from the list built here.
std::optional<std::string> try_resolve(std::string_view requested,
                                       const std::optional<std::string>& active_model_id,
                                       const std::vector<std::string>& served_ids,
                                       const std::vector<ModelAliasRow>& aliases, bool list_mock) {
  const std::string wanted(trim(requested));
  if (wanted.empty()) return std::nullopt;
  std::vector<std::string> ids;
  for (auto& e : list_canonical_models(active_model_id, served_ids, list_mock)) ids.push_back(std::move(e.id));
  const std::set<std::string> id_set(ids.begin(), ids.end());
  if (id_set.count(wanted)) return wanted;

  const std::string lowered = unicode_lower(wanted);
  for (const auto& [alias_raw, canonical_raw] : aliases) {
    const std::string alias(trim(alias_raw));
    const std::string canonical(trim(canonical_raw));
    if (alias.empty() || canonical.empty()) continue;
    // An alias whose target is not listed does not end the search; a later row with the same name
    // may still match.
    if (unicode_lower(alias) == lowered && id_set.count(canonical)) return canonical;
  }
  // A last segment holds no slash, so a name with one could not match below.
  if (wanted.find('/') != std::string::npos) return std::nullopt;

  std::set<std::string> matches;
  auto cursor = ids.cbegin();
  while (auto id = find_model_id_by_last_segment(cursor, ids.cend(), wanted)) matches.insert(*id);
  // An ambiguous name is refused rather than guessed: with "org/tiny" and "lab/tiny" listed,
  // "tiny" gives nothing; with "org/tiny" alone it gives that id.
  if (matches.size() == 1) return *matches.begin();
  return std::nullopt;
}

std::vector<ModelInfo> alias_model_entries(const std::vector<ModelInfo>& canonical,
                                           const std::vector<ModelAliasRow>& aliases) {
  std::set<std::string> ids;
  for (const auto& e : canonical) ids.insert(e.id);
  std::set<std::string> emitted;
  std::vector<ModelInfo> out;
  for (const auto& [alias_raw, canonical_raw] : aliases) {
    const std::string alias(trim(alias_raw));
    const std::string target(trim(canonical_raw));
    if (alias.empty() || target.empty() || alias == target || !ids.count(target) || ids.count(alias)) continue;
    // Names differing only in case are listed once. This runs after the filter above, so a row
    // with an unlisted target does not use up the name.
    if (!emitted.insert(unicode_lower(alias)).second) continue;
    out.push_back(ModelInfo{alias, "model", kModelCreatedSecs, "alias"});
  }
  return out;
}

ErrorDetail model_not_found_error(std::string_view model) {
  return ErrorDetail{"The model '" + std::string(model) + "' does not exist", "invalid_request_error", "model", "model_not_found"};
}

}  // namespace norvix
