// ModelMetadata: the one record that describes a model to the user and to the
// rest of the core (catalog rows, Hub entries, local library entries, model
// list answers, cached model lists), with its JSON form.
//
// Plain value type: every text and list is owned, copies are deep. The
// functions here are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace norvix {

// What inputs a model accepts.
enum class ModelCapability { TextOnly, VisionChat, VisionRealtime };

// "text_only", "vision_chat", "vision_realtime".
std::string_view capability_name(ModelCapability c);
// Exact (case-sensitive) match of one of the three names.
std::optional<ModelCapability> parse_capability(std::string_view name);

struct ModelMetadata {
  std::string id;
  std::string name;
  std::string description;
  std::string author;
  std::string architecture;
  std::string parameters;
  std::uint64_t size_bytes = 0;
  std::uint64_t max_context_length = 0;
  std::vector<std::string> quantization_formats;
  std::vector<std::string> tags;
  std::string download_url;
  std::optional<std::string> local_path;
  std::optional<std::string> hf_repo;
  bool file_valid = true;
  std::optional<std::string> file_validation_error;
  // The stable name of the reason (local_model_scan.h), beside its text.
  std::optional<std::string> file_validation_code;
  ModelCapability capability = ModelCapability::TextOnly;

  bool operator==(const ModelMetadata&) const = default;
};

// The 16 keys in declaration order, with `file_validation_code` after
// `file_validation_error`; both are left out when absent, `local_path` and `hf_repo` are written as null when absent.
nlohmann::ordered_json model_metadata_to_json(const ModelMetadata& m);
nlohmann::ordered_json model_metadata_list_to_json(const std::vector<ModelMetadata>& list);

// Reads one record from a parsed value. Key order does not matter and unknown
// keys are ignored; the ten required keys must be present with the right
// types. A parsed value can no longer show repeated keys: readers of text use
// the parse_* forms below, which refuse them.
Result<ModelMetadata, std::string> model_metadata_from_json(const nlohmann::json& j);

// Parse text into one record or a list of records, refusing repeated keys in
// any object.
Result<ModelMetadata, std::string> parse_model_metadata(std::string_view text);
Result<std::vector<ModelMetadata>, std::string> parse_model_metadata_list(std::string_view text);

}  // namespace norvix
