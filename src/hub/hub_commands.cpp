/*
 * Implements the Hub commands in two groups. The catalog commands work on a fixed in-memory table
 * and make no requests: quantizations come from the files, the files from the detail, and the
 * detail from the search over sample rows. The commands returning HFModelInfo resolve the Hub
 * address, look in the business cache, and on a miss fetch, convert and store the result. The
 * cache key has to hold every input that changes such a result, and a cache error fails the
 * command.
 */
#include "hub/hub_commands.h"

#include <algorithm>
#include <array>
#include <functional>

#include "base/log.h"
#include "base/text.h"
#include "engine/model_prechecks.h"
#include "hub/repo_files.h"

namespace norvix {
namespace {

constexpr const char* kTarget = "tarvel::commands::huggingface";

struct SampleFile {
  const char* filename;
  std::uint64_t size;
};
struct SampleRow {
  const char* id;
  const char* name;
  const char* author;
  const char* description;
  std::uint64_t downloads;
  std::uint64_t likes;
  // Give each row all three tags: a shorter list would leave null pointers, which
  // sample_hub_models cannot turn into strings.
  std::array<const char*, 3> tags;
  const char* last_modified;
  std::vector<SampleFile> files;
};

// Built on the first call and shared afterwards; initialising a local static is thread-safe.
const std::vector<SampleRow>& sample_rows() {
  static const std::vector<SampleRow> rows = {
      {"meta-llama/Llama-2-7b-chat-hf", "Llama 2 7B Chat", "Meta",
       "Llama 2 is a collection of pretrained and fine-tuned generative text models ranging in scale from 7 "
       "billion to 70 billion parameters.",
       15000000, 8500, {"llama", "chat", "7b"}, "2024-01-15",
       {{"model-q4_k_m.gguf", 4100000000}, {"model-q5_k_m.gguf", 5000000000}}},
      {"mistralai/Mistral-7B-Instruct-v0.1", "Mistral 7B Instruct", "Mistral AI",
       "The Mistral-7B-Instruct-v0.1 Large Language Model (LLM) is a instruct fine-tuned version of the "
       "Mistral-7B-v0.1 generative text model using a variety of publicly available conversation datasets.",
       12000000, 7200, {"mistral", "instruct", "7b"}, "2024-01-10", {{"model-q4_k_m.gguf", 4300000000}}},
      {"Qwen/Qwen1.5-7B-Chat", "Qwen1.5 7B Chat", "Alibaba Cloud",
       "Qwen1.5 is the beta version of Qwen2, a transformer-based decoder-only language model pretrained on a "
       "large amount of data.",
       8000000, 4500, {"qwen", "chat", "chinese"}, "2024-02-01", {{"model-q4_k_m.gguf", 4200000000}}},
  };
  return rows;
}

// Separates three outcomes: an error when the cache fails or the payload does not convert, an
// empty optional on a miss, and the converted value on a hit. Callers must test the result first
// and the optional inside it second.
template <class T>
Result<std::optional<T>> cached(BusinessCache& cache, std::string_view domain, const nlohmann::json& key,
                                Result<T, std::string> (*read)(const nlohmann::json&)) {
  auto hit = cache.get(domain, key);
  if (!hit) return Err(hit.error());
  if (!*hit) return std::optional<T>();
  auto value = read(**hit);
  // An unreadable payload is reported as an error and is not treated as a miss, so no new fetch
  // follows.
  if (!value) return Err(cache_payload_error(value.error()));
  return std::optional<T>(std::move(*value));
}

// A single entry that does not convert rejects the whole cached list.
Result<std::vector<HFModelInfo>, std::string> read_info_list(const nlohmann::json& j) {
  if (!j.is_array()) return Err(std::string("cached list is not an array"));
  std::vector<HFModelInfo> out;
  for (const auto& e : j) {
    auto info = hf_model_info_from_json(e);
    if (!info) return Err(info.error());
    out.push_back(std::move(*info));
  }
  return out;
}

// Writes the array form that read_info_list expects, so the two must change together.
nlohmann::ordered_json info_list_json(const std::vector<HFModelInfo>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : list) out.push_back(to_json(m));
  return out;
}

// A model without a tag list never matches, so the filters below drop it.
bool has_tag_where(const HFModelInfo& m, const std::function<bool(const std::string&)>& pred) {
  return m.tags && std::any_of(m.tags->begin(), m.tags->end(), pred);
}

// Items that do not convert are skipped without using up a place, so keep counts converted models
// only.
std::vector<HFModelInfo> mlx_infos(const std::vector<HfModelListItem>& items, std::size_t keep) {
  std::vector<HFModelInfo> out;
  for (const auto& item : items) {
    if (out.size() >= keep) break;
    if (auto info = hub_item_to_hf_model_info(item)) out.push_back(std::move(*info));
  }
  return out;
}

}  // namespace

// ordered_json keeps the fields in the order they are assigned here.
nlohmann::ordered_json to_json(const HFFileInfo& f) {
  nlohmann::ordered_json j;
  j["filename"] = f.filename;
  j["size"] = f.size;
  j["download_url"] = f.download_url;
  return j;
}

nlohmann::ordered_json to_json(const CatalogModelInfo& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["name"] = m.name;
  j["author"] = m.author;
  // A missing text is written as null, so the key is present in either case.
  j["description"] = m.description ? nlohmann::ordered_json(*m.description) : nlohmann::ordered_json(nullptr);
  j["downloads"] = m.downloads;
  j["likes"] = m.likes;
  j["tags"] = m.tags;
  j["pipeline_tag"] = m.pipeline_tag ? nlohmann::ordered_json(*m.pipeline_tag) : nlohmann::ordered_json(nullptr);
  j["last_modified"] = m.last_modified;
  // Set to an array up front, so a model without files gives [] and not null.
  j["siblings"] = nlohmann::ordered_json::array();
  for (const auto& f : m.siblings) j["siblings"].push_back(to_json(f));
  return j;
}

// Rebuilt on each call because the download addresses depend on the endpoints passed in.
std::vector<CatalogModelInfo> sample_hub_models(const HubEndpoints& endpoints) {
  std::vector<CatalogModelInfo> out;
  for (const auto& row : sample_rows()) {
    // The values are matched by position, so their order must follow the fields of
    // CatalogModelInfo.
    CatalogModelInfo m{row.id, row.name, row.author, std::string(row.description), row.downloads, row.likes,
                       {row.tags.begin(), row.tags.end()}, "text-generation", row.last_modified, {}};
    for (const auto& f : row.files) {
      m.siblings.push_back({f.filename, f.size, endpoints.mirror + "/" + row.id + "/resolve/main/" + f.filename});
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<CatalogModelInfo> search_huggingface_models(const HubEndpoints& endpoints, const std::string& query,
                                                        std::optional<std::uint64_t> limit) {
  log::info(kTarget, "Searching HuggingFace models: " + query);
  log::debug(kTarget, "Using mirror: " + endpoints.mirror);
  std::vector<CatalogModelInfo> out;
  // Query and fields are lower-cased alike, so "QWEN" finds "Qwen/Qwen1.5-7B-Chat".
  const std::string q = unicode_lower(query);
  for (auto& m : sample_hub_models(endpoints)) {
    // An empty query matches each row, which get_trending_models relies on.
    bool match = q.empty() || contains(unicode_lower(m.id), q) || contains(unicode_lower(m.name), q) ||
                 contains(unicode_lower(m.description.value_or("")), q) ||
                 std::any_of(m.tags.begin(), m.tags.end(), [&](const auto& t) { return contains(unicode_lower(t), q); });
    if (match) out.push_back(std::move(m));
  }
  const std::uint64_t keep = limit.value_or(20);
  // The check keeps resize from adding blank models; a limit of 0 gives an empty list.
  if (out.size() > keep) out.resize(keep);
  log::info(kTarget, "Found " + std::to_string(out.size()) + " models for query: " + query);
  return out;
}

Result<CatalogModelInfo> get_huggingface_model_detail(const HubEndpoints& endpoints, const std::string& model_id) {
  log::info(kTarget, "Getting HuggingFace model detail: " + model_id);
  // The id serves as a search text with a limit of 1, so the result is the first row containing it
  // in the id, name, description or a tag.
  auto found = search_huggingface_models(endpoints, model_id, 1);
  if (found.empty()) return Err(AppError::not_found("Model " + model_id + " not found"));
  return std::move(found.front());
}

Result<std::vector<HFFileInfo>> get_model_files(const HubEndpoints& endpoints, const std::string& model_id) {
  log::info(kTarget, "Getting model files: " + model_id);
  auto detail = get_huggingface_model_detail(endpoints, model_id);
  if (!detail) return Err(detail.error());
  // Moves the files out of the local detail, which is not needed afterwards.
  return std::move(detail->siblings);
}

Result<std::vector<std::string>> get_available_quantizations(const HubEndpoints& endpoints,
                                                             const std::string& model_id) {
  log::debug(kTarget, "Getting available quantizations for: " + model_id);
  auto files = get_model_files(endpoints, model_id);
  if (!files) return Err(files.error());
  std::vector<std::string> labels;
  for (const auto& f : *files) {
    // Only GGUF files carry a label here, and the ending is tested without regard to case.
    if (ascii_lower(f.filename).ends_with(".gguf")) labels.push_back(gguf_quantization_label(f.filename));
  }
  // Sorting must come before unique, which removes only neighbouring duplicates.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

std::vector<CatalogModelInfo> get_trending_models(const HubEndpoints& endpoints, std::optional<std::uint64_t> limit) {
  log::debug(kTarget, "Getting trending models");
  // The limit cuts in table order, before the sort. This gives the most downloaded rows as long as
  // sample_rows stays in descending order of downloads.
  auto list = search_huggingface_models(endpoints, "", limit.value_or(20));
  // A stable sort leaves rows with equal downloads in table order.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.downloads > b.downloads; });
  return list;
}

// Tries the cache, then the MLX-only search, then a plain text search. The items are converted and
// filtered by language and tags before being stored, so a hit is returned without filtering again.
Result<std::vector<HFModelInfo>> search_hf_models(const HubEndpoints& endpoints, BusinessCache& cache,
                                                  const HfSearchArgs& args) {
  const std::string hub = mirror_endpoint_url(endpoints, args.preferred_mirror);
  const std::uint32_t limit = std::min<std::uint32_t>(args.limit.value_or(20), 100);
  log::info(kTarget, "Searching models (MLX library only): query=" + args.query + ", limit=" +
                         std::to_string(limit) + ", hub=" + hub);
  // Trimmed before it enters the key, so " qwen " and "qwen" share one entry.
  const std::string q(trim(args.query));
  // Language and tags belong in the key because the filtered list is what gets stored. The tags
  // are kept as given, so the same tags in another order form a separate entry.
  const nlohmann::json key = {{"query", q},
                              {"limit", limit},
                              {"language", args.language.value_or("")},
                              {"tags", args.tags.value_or(std::vector<std::string>{})},
                              {"hubBase", hub}};
  auto hit = cached<std::vector<HFModelInfo>>(cache, "hf_search_models", key, &read_info_list);
  if (!hit) return Err(hit.error());
  if (*hit) return std::move(**hit);
  // Fetches a surplus to make up for items that do not convert: a limit of 20 fetches 40, and 50
  // fetches 80. Above 80 the fetch is smaller than the limit, so at most 80 models come back.
  const std::uint32_t fetch = std::min<std::uint32_t>(limit * 2, 80);
  DownloadHttpClient client = hub_http_client(endpoints);
  auto items = search_mlx_models(client, hub, q, fetch);
  if (!items) return Err(AppError::network(items.error()));
  // The plain search runs only for a real query; with a blank one, the added "mlx" would turn no
  // search into a search for that word alone.
  if (items->empty() && !q.empty()) {
    items = search_models_raw(client, hub, q + " mlx", fetch);
    if (!items) return Err(AppError::network(items.error()));
  }
  // The cut to the limit comes before the filters, so filtering can leave fewer models than asked
  // for.
  std::vector<HFModelInfo> list = mlx_infos(*items, limit);
  if (args.language && !args.language->empty()) {
    const std::string lang = unicode_lower(*args.language);
    // One tag containing the language text is enough, so "zh" keeps a model tagged "zh-cn".
    std::erase_if(list, [&](const HFModelInfo& m) {
      return !has_tag_where(m, [&](const std::string& t) { return contains(unicode_lower(t), lang) || t == *args.language; });
    });
  }
  if (args.tags && !args.tags->empty()) {
    // One requested tag is enough to keep a model, but it must equal a whole tag, ignoring ASCII
    // case.
    std::erase_if(list, [&](const HFModelInfo& m) {
      return !has_tag_where(m, [&](const std::string& t) {
        return std::any_of(args.tags->begin(), args.tags->end(),
                           [&](const std::string& want) { return ascii_lower(want) == ascii_lower(t); });
      });
    });
  }
  // Lists live for ten minutes, empty ones included. If storing fails, the command fails too,
  // although the list is ready.
  if (auto stored = cache.put("hf_search_models", key, info_list_json(list), std::chrono::seconds(600)); !stored) {
    return Err(stored.error());
  }
  return list;
}

Result<std::vector<HFModelInfo>> get_trending_hf_models(const HubEndpoints& endpoints, BusinessCache& cache,
                                                        const std::optional<std::string>& preferred_mirror) {
  const std::string hub = mirror_endpoint_url(endpoints, preferred_mirror);
  log::info(kTarget, "Getting trending models (MLX library only), hub=" + hub);
  // The two numbers repeat the literals used below. Change them together, or entries stored under
  // the old counts would still be served.
  const nlohmann::json key = {{"hubBase", hub}, {"take", 32}, {"fetchCap", 48}};
  auto hit = cached<std::vector<HFModelInfo>>(cache, "trending_hf_models_mlx", key, &read_info_list);
  if (!hit) return Err(hit.error());
  if (*hit) return std::move(**hit);
  DownloadHttpClient client = hub_http_client(endpoints);
  // Asking for 48 makes fetch_trending_mlx_models request 144 and keep the first 48, of which up
  // to 32 converted models are returned.
  auto items = fetch_trending_mlx_models(client, hub, 48);
  if (!items) return Err(AppError::network(items.error()));
  std::vector<HFModelInfo> list = mlx_infos(*items, 32);
  if (auto stored = cache.put("trending_hf_models_mlx", key, info_list_json(list), std::chrono::seconds(600));
      !stored) {
    return Err(stored.error());
  }
  return list;
}

Result<HFModelInfo> get_hf_model_details(const HubEndpoints& endpoints, BusinessCache& cache,
                                         const std::string& model_id,
                                         const std::optional<std::string>& preferred_mirror) {
  const std::string hub = mirror_endpoint_url(endpoints, preferred_mirror);
  log::info(kTarget, "Getting HF model details: " + model_id + " (hub=" + hub + ")");
  // The Hub address is part of the key, so answers from different mirrors do not mix.
  const nlohmann::json key = {{"modelId", std::string(trim(model_id))}, {"hubBase", hub}};
  // The payload is a single model, so the converter is passed directly, without the list reader.
  auto hit = cached<HFModelInfo>(cache, "hf_model_details", key, &hf_model_info_from_json);
  if (!hit) return Err(hit.error());
  if (*hit) return std::move(**hit);
  DownloadHttpClient client = hub_http_client(endpoints);
  auto info = fetch_hub_model_details(client, hub, model_id);
  // Failed fetches return before the put, so errors are not cached and the next call tries again.
  if (!info) return Err(AppError::network(info.error()));
  // Details live for an hour, six times as long as the lists.
  if (auto stored = cache.put("hf_model_details", key, to_json(*info), std::chrono::seconds(3600)); !stored) {
    return Err(stored.error());
  }
  return std::move(*info);
}

}  // namespace norvix
