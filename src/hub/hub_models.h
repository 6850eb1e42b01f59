// The records built from Hub answers: the hub form of HFModelInfo (written by
// the MLX hub commands and read back from the business cache), the details of
// one repository, and the conversions of list items into that form and into
// ModelMetadata. Also the matcher of the shard files of a split GGUF model.
//
// Value types and functions; fetch_hub_model_details blocks in its client,
// hub_item_to_model_metadata reads the models library on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "engine/local_model_scan.h"
#include "engine/model_metadata.h"
#include "hub/hub_client.h"

namespace norvix {

struct HFModelInfo {
  std::string id;
  std::string author;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::uint64_t> downloads;
  std::optional<std::uint64_t> likes;
  std::optional<bool> is_private;
  std::optional<std::string> pipeline_tag;
  std::string created_at;
  std::optional<std::string> last_modified;
  std::optional<std::string> library_name;

  bool operator==(const HFModelInfo&) const = default;
};

// Eleven keys in order; `library_name` left out when absent, other absent values null.
nlohmann::ordered_json to_json(const HFModelInfo& info);
// `id`, `author`, `created_at` required; the rest may be missing or null; unknown keys ignored.
Result<HFModelInfo, std::string> hf_model_info_from_json(const nlohmann::json& j);

// GET of the details address; the error is the client's own text.
Result<HFModelInfo, std::string> fetch_hub_model_details(DownloadHttpClient& client, std::string_view base,
                                                         std::string_view model_id);

// MLX repositories only (nullopt for the others).
std::optional<HFModelInfo> hub_item_to_hf_model_info(const HfModelListItem& item);

// `mirror_base` is the default mirror's address (the record's download link).
ModelMetadata hub_item_to_model_metadata(const HfModelListItem& item, const ModelLibrary& library,
                                         std::string_view mirror_base);

// (part number, path) of every path that is a shard `<prefix>-<n>-of-<total>.gguf`.
std::vector<std::pair<std::uint32_t, std::string>> match_gguf_shard_files(const std::vector<std::string>& paths,
                                                                           std::string_view suffix,
                                                                           std::string_view total,
                                                                           std::string_view prefix);

// Splits "<prefix>-<part>-of-<total>.gguf" at its last ".gguf", "-of-" and "-";
// nullopt when a piece is missing.
struct GgufShardName {
  std::string prefix;
  std::string part;
  std::string total;
};
std::optional<GgufShardName> split_gguf_shard_name(std::string_view name);
// A part or total text as an unsigned 32-bit decimal number.
std::optional<std::uint32_t> parse_shard_number(std::string_view text);

}  // namespace norvix
