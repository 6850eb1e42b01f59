/*
 * Turns Hub answers into the records the rest of the program uses, and matches the shard files of
 * split GGUF models. Hub data is read leniently: a member that is absent or of the wrong type is
 * left unset or replaced by a fallback. The form written by to_json is read back strictly by
 * hf_model_info_from_json, which rejects a bad member. List items take one of two paths, to
 * HFModelInfo for MLX repositories or to ModelMetadata, where the local copy is looked up and
 * validated as well.
 */
#include "hub/hub_models.h"

#include <charconv>

#include "base/text.h"
#include "engine/model_heuristics.h"
#include "engine/model_prechecks.h"

namespace norvix {
namespace {

// Cuts at the first slash, so "org/model" gives "org"; an id without a slash comes back whole.
std::string org_of(std::string_view id) {
  const auto slash = id.find('/');
  return std::string(slash == std::string_view::npos ? id : id.substr(0, slash));
}

// Cuts at the last slash, so "org/model" gives "model"; an id without a slash comes back whole.
std::string name_of(std::string_view id) {
  const auto slash = id.rfind('/');
  return std::string(slash == std::string_view::npos ? id : id.substr(slash + 1));
}

std::string join_first(const std::vector<std::string>& items, std::size_t n, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < n; ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

std::optional<std::string> string_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The whole text must be digits that fit 32 bits: "00002" gives 2, while "2a" stops before the end
// and is refused, as are an empty text, a sign and 4294967296.
std::optional<std::uint32_t> parse_shard_number(std::string_view s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

nlohmann::ordered_json to_json(const HFModelInfo& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["author"] = m.author;
  j["description"] = or_null(m.description);
  j["tags"] = or_null(m.tags);
  j["downloads"] = or_null(m.downloads);
  j["likes"] = or_null(m.likes);
  j["private"] = or_null(m.is_private);
  j["pipeline_tag"] = or_null(m.pipeline_tag);
  j["created_at"] = m.created_at;
  j["lastModified"] = or_null(m.last_modified);
  if (m.library_name) j["library_name"] = *m.library_name;
  return j;
}

Result<HFModelInfo, std::string> hf_model_info_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return Err(std::string("HFModelInfo is not an object"));
  HFModelInfo m;
  // string_member also returns nothing for a value that is not a string, so a numeric id is
  // reported as missing too.
  for (auto [key, field] : {std::pair{"id", &m.id}, {"author", &m.author}, {"created_at", &m.created_at}}) {
    auto v = string_member(j, key);
    if (!v) return Err("HFModelInfo." + std::string(key) + " missing");
    *field = std::move(*v);
  }
  try {
    // Null counts as absent, matching what to_json writes for unset fields; without this test get
    // would throw on null and the whole record would be refused.
    auto opt = [&](const char* key) { return j.contains(key) && !j.at(key).is_null(); };
    if (opt("description")) m.description = j.at("description").get<std::string>();
    if (opt("tags")) m.tags = j.at("tags").get<std::vector<std::string>>();
    if (opt("downloads")) m.downloads = j.at("downloads").get<std::uint64_t>();
    if (opt("likes")) m.likes = j.at("likes").get<std::uint64_t>();
    if (opt("private")) m.is_private = j.at("private").get<bool>();
    if (opt("pipeline_tag")) m.pipeline_tag = j.at("pipeline_tag").get<std::string>();
    if (opt("lastModified")) m.last_modified = j.at("lastModified").get<std::string>();
    if (opt("library_name")) m.library_name = j.at("library_name").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return Err(std::string("HFModelInfo member of the wrong type"));
  }
  return m;
}

Result<HFModelInfo, std::string> fetch_hub_model_details(DownloadHttpClient& client, std::string_view base,
                                                         std::string_view model_id) {
  const HubAnswer answer = hub_get(client, hub_details_url(base, model_id));
  if (answer.failed != HubAnswer::Step::Ok) return Err(answer.error);
  // With exceptions turned off, malformed JSON comes back as a discarded value, which must be
  // tested before use.
  nlohmann::json v = nlohmann::json::parse(answer.body, nullptr, false);
  if (v.is_discarded()) return Err(std::string("error decoding response body"));
  HFModelInfo m;
  // find on a JSON value that is not an object returns end, so string_member stays usable here
  // even if the body is an array; the requested id then stands in.
  m.id = string_member(v, "id").value_or(std::string(trim(model_id)));
  auto author = string_member(v, "author");
  // An empty author is treated like a missing one and replaced by the part of the id before the
  // slash.
  m.author = author && !author->empty() ? *author : org_of(m.id);
  m.pipeline_tag = string_member(v, "pipeline_tag");
  if (m.pipeline_tag) m.description = "pipeline: " + *m.pipeline_tag;
  // Creates the list before reading, so a repository without tags is written as an empty array and
  // not as null.
  m.tags.emplace();
  if (v.is_object() && v.contains("tags") && v["tags"].is_array()) {
    for (const auto& t : v["tags"]) {
      if (t.is_string()) m.tags->push_back(t.get<std::string>());
    }
  }
  if (v.is_object()) {
    // The parser stores non-negative integers as unsigned, so a negative or fractional count fails
    // this test and the field stays unset.
    if (v.contains("downloads") && v["downloads"].is_number_unsigned()) m.downloads = v["downloads"].get<std::uint64_t>();
    if (v.contains("likes") && v["likes"].is_number_unsigned()) m.likes = v["likes"].get<std::uint64_t>();
    if (v.contains("private") && v["private"].is_boolean()) m.is_private = v["private"].get<bool>();
  }
  m.library_name = string_member(v, "library_name");
  m.last_modified = string_member(v, "lastModified");
  // Hub answers spell this key createdAt, while the stored form uses created_at and requires it,
  // hence the fixed fallback date.
  m.created_at = string_member(v, "createdAt").value_or("1970-01-01");
  return m;
}

std::optional<HFModelInfo> hub_item_to_hf_model_info(const HfModelListItem& item) {
  std::optional<std::string_view> library;
  if (item.library_name) library = *item.library_name;
  if (!is_mlx_model_repo(item.id, library, item.tags)) return std::nullopt;
  HFModelInfo m;
  m.id = item.id;
  m.author = item.author.value_or(org_of(item.id));
  std::vector<std::string> pieces;
  if (item.pipeline_tag) pieces.push_back("pipeline: " + *item.pipeline_tag);
  if (!item.tags.empty()) pieces.push_back("tags: " + join_first(item.tags, 8, ", "));
  // With a pipeline and two tags this gives "pipeline: text-generation · tags: mlx, 4bit"; with
  // neither, the description stays unset.
  if (!pieces.empty()) m.description = join_first(pieces, pieces.size(), " · ");
  m.tags = item.tags;
  m.downloads = item.downloads;
  m.likes = item.likes;
  m.is_private = item.is_private;
  m.pipeline_tag = item.pipeline_tag;
  m.last_modified = item.last_modified;
  m.library_name = item.library_name;
  m.created_at = item.created_at.value_or("1970-01-01");
  return m;
}

ModelMetadata hub_item_to_model_metadata(const HfModelListItem& item, const ModelLibrary& library,
                                         std::string_view mirror_base) {
  ModelMetadata m;
  m.id = item.id;
  m.name = name_of(item.id);
  std::vector<std::string> pieces;
  if (item.pipeline_tag) pieces.push_back("任务: " + *item.pipeline_tag);
  if (!item.tags.empty()) pieces.push_back("标签: " + join_first(item.tags, 6, ", "));
  m.description = pieces.empty() ? "HuggingFace 模型 " + item.id : join_first(pieces, pieces.size(), " · ");
  m.author = item.author.value_or(org_of(item.id));
  m.architecture = item.pipeline_tag.value_or("llm");
  m.parameters = parameter_size_label(item.id);
  // The size, context length and quantization formats are the same constants for every item;
  // nothing in the item changes them.
  m.size_bytes = 0;
  m.max_context_length = 8192;
  m.quantization_formats = {"Q4_K_M", "Q5_K_M", "Q8_0"};
  m.tags = item.tags;
  m.download_url = std::string(mirror_base) + "/" + item.id;
  // The path must be set before validate_local_model runs, because the three file fields below
  // describe this path.
  m.local_path = find_local_model_copy(library.root, item.id);
  m.hf_repo = item.id;
  const LocalValidation valid = validate_local_model(library, m.local_path);
  m.file_valid = valid.file_valid;
  m.file_validation_error = valid.error;
  m.file_validation_code = valid.code;
  // All tags go into the capability check here, whereas the description holds only the first six.
  const std::string tags = join_first(item.tags, item.tags.size(), " ");
  const std::string pipeline = item.pipeline_tag.value_or("");
  m.capability = detect_model_capability({m.id, m.name, m.description, tags, pipeline});
  return m;
}

std::optional<GgufShardName> split_gguf_shard_name(std::string_view name) {
  // Searching from the end keeps earlier dashes and directories in the prefix:
  // "q4/my-model-00001-of-00003.gguf" gives prefix "q4/my-model", part "00001" and total "00003".
  const auto dot = name.rfind(".gguf");
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view stem = name.substr(0, dot);
  const auto of = stem.rfind("-of-");
  if (of == std::string_view::npos) return std::nullopt;
  const std::string_view head = stem.substr(0, of);
  const auto dash = head.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return GgufShardName{std::string(head.substr(0, dash)), std::string(head.substr(dash + 1)),
                       std::string(stem.substr(of + 4))};
}

// Total and prefix are compared as text, so "3" does not match "00003", and a prefix must include
// its directory. Matches keep the order of the input paths; they are not sorted by part number,
// and duplicates or gaps are not detected.
std::vector<std::pair<std::uint32_t, std::string>> match_gguf_shard_files(const std::vector<std::string>& paths,
                                                                           std::string_view suffix,
                                                                           std::string_view total,
                                                                           std::string_view prefix) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const auto& path : paths) {
    // split_gguf_shard_name ignores whatever follows the last ".gguf", so the ending is checked
    // here to keep out names such as "x-1-of-2.gguf.tmp".
    if (!path.ends_with(".gguf") || !path.ends_with(suffix)) continue;
    auto parts = split_gguf_shard_name(path);
    if (!parts || parts->total != total || parts->prefix != prefix) continue;
    auto number = parse_shard_number(parts->part);
    if (number) out.emplace_back(*number, path);
  }
  return out;
}

}  // namespace norvix
