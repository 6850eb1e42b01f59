/*
 * Converts model records to and from JSON. Reading goes in a fixed order: the text is parsed, the
 * value must be an object, the required keys must be present, then each field's type is checked;
 * the first fault ends the read and becomes the error. The reader accepts the nulls and left-out
 * keys that the writer produces. One table of capability names serves both directions.
 */
#include "engine/model_metadata.h"

#include <array>

#include "base/json_optional.h"
#include "downloads/strict_json.h"

namespace norvix {
namespace {

// Indexed by the numeric value of ModelCapability, so both must keep the same order: VisionChat is
// 1 and entry 1 is "vision_chat". Reordering only one of them would give records the wrong
// capability.
constexpr std::array<std::string_view, 3> kCapabilityNames{"text_only", "vision_chat",
                                                           "vision_realtime"};

// The ten keys a record must carry, in declaration order: the first one missing
// is the one an error names.
constexpr std::array<std::string_view, 10> kRequiredKeys{
    "id",         "name",       "description",          "author",
    "architecture", "parameters", "size_bytes",         "max_context_length",
    "quantization_formats", "tags"};

std::string type_error(std::string_view key, std::string_view expected) {
  return "invalid type for field `" + std::string(key) + "`: expected " + std::string(expected);
}

// Like the two readers below, this uses at(), which throws on an absent key. The caller must have
// checked presence first, as model_metadata_from_json does with kRequiredKeys.
Result<std::string, std::string> read_text(const nlohmann::json& j, std::string_view key) {
  const auto& v = j.at(std::string(key));
  if (!v.is_string()) return Err{type_error(key, "a string")};
  return v.get<std::string>();
}

Result<std::uint64_t, std::string> read_u64(const nlohmann::json& j, std::string_view key) {
  const auto& v = j.at(std::string(key));
  // The parser stores whole numbers without a minus sign as unsigned, so 42 passes while -1, 4.0
  // and "42" are refused. A json value built in code from a signed int is refused too, even when
  // it is positive.
  if (!v.is_number_unsigned()) return Err{type_error(key, "an unsigned integer")};
  return v.get<std::uint64_t>();
}

// One item that is not a string refuses the whole list; an empty array is a valid, empty list.
Result<std::vector<std::string>, std::string> read_texts(const nlohmann::json& j,
                                                         std::string_view key) {
  const auto& v = j.at(std::string(key));
  if (!v.is_array()) return Err{type_error(key, "a sequence of strings")};
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return Err{type_error(key, "a sequence of strings")};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Optional text: absent and null both read as none.
Result<std::optional<std::string>, std::string> read_opt_text(const nlohmann::json& j,
                                                              std::string_view key) {
  const auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return Err{type_error(key, "a string or null")};
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::string_view capability_name(ModelCapability c) {
  return kCapabilityNames[static_cast<std::size_t>(c)];
}

std::optional<ModelCapability> parse_capability(std::string_view name) {
  for (std::size_t i = 0; i < kCapabilityNames.size(); ++i) {
    // The cast stays in range because the table has exactly one name per enumerator.
    if (kCapabilityNames[i] == name) return static_cast<ModelCapability>(i);
  }
  return std::nullopt;
}

// ordered_json keeps insertion order, so the order of these statements is the key order of the
// output; plain nlohmann::json would sort the keys by name.
nlohmann::ordered_json model_metadata_to_json(const ModelMetadata& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["name"] = m.name;
  j["description"] = m.description;
  j["author"] = m.author;
  j["architecture"] = m.architecture;
  j["parameters"] = m.parameters;
  j["size_bytes"] = m.size_bytes;
  j["max_context_length"] = m.max_context_length;
  j["quantization_formats"] = m.quantization_formats;
  j["tags"] = m.tags;
  j["download_url"] = m.download_url;
  j["local_path"] = json_or_null(m.local_path);
  j["hf_repo"] = json_or_null(m.hf_repo);
  j["file_valid"] = m.file_valid;
  if (m.file_validation_error) j["file_validation_error"] = *m.file_validation_error;
  if (m.file_validation_code) j["file_validation_code"] = *m.file_validation_code;
  j["capability"] = std::string(capability_name(m.capability));
  return j;
}

nlohmann::ordered_json model_metadata_list_to_json(const std::vector<ModelMetadata>& list) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& m : list) arr.push_back(model_metadata_to_json(m));
  return arr;
}

Result<ModelMetadata, std::string> model_metadata_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return Err{std::string("invalid type: expected struct ModelMetadata")};
  // Presence is checked for all required keys before any type, so a record with a number as `id`
  // and no `tags` reports the missing `tags`.
  for (auto key : kRequiredKeys) {
    if (!j.contains(std::string(key))) return Err{"missing field `" + std::string(key) + "`"};
  }
  ModelMetadata m;
  // Each reader either fills its field or ends the read with its error.
#define NORVIX_READ(field, reader)                      \
  {                                                     \
    auto r = reader(j, #field);                         \
    if (!r) return Err{std::move(r).error()};           \
    m.field = std::move(r).value();                     \
  }
  // The macro argument is both the member and the JSON key, so renaming a member here changes the
  // key that is read. Fields read with read_text, read_u64 or read_texts must stay in
  // kRequiredKeys, or an absent key would throw instead of returning an error.
  NORVIX_READ(id, read_text)
  NORVIX_READ(name, read_text)
  NORVIX_READ(description, read_text)
  NORVIX_READ(author, read_text)
  NORVIX_READ(architecture, read_text)
  NORVIX_READ(parameters, read_text)
  NORVIX_READ(size_bytes, read_u64)
  NORVIX_READ(max_context_length, read_u64)
  NORVIX_READ(quantization_formats, read_texts)
  NORVIX_READ(tags, read_texts)
  NORVIX_READ(local_path, read_opt_text)
  NORVIX_READ(hf_repo, read_opt_text)
  NORVIX_READ(file_validation_error, read_opt_text)
  NORVIX_READ(file_validation_code, read_opt_text)
#undef NORVIX_READ
  if (auto it = j.find("download_url"); it != j.end()) {
    // This key, `file_valid` and `capability` may be absent and then keep the struct's defaults:
    // empty text, true and TextOnly. Unlike the optional texts above, a null is refused.
    if (!it->is_string()) return Err{type_error("download_url", "a string")};
    m.download_url = it->get<std::string>();
  }
  if (auto it = j.find("file_valid"); it != j.end()) {
    if (!it->is_boolean()) return Err{type_error("file_valid", "a boolean")};
    m.file_valid = it->get<bool>();
  }
  if (auto it = j.find("capability"); it != j.end()) {
    if (!it->is_string()) return Err{type_error("capability", "a string")};
    const auto text = it->get<std::string>();
    const auto cap = parse_capability(text);
    // An unknown name fails the record; it does not fall back to TextOnly.
    if (!cap) {
      return Err{"unknown variant `" + text +
                 "`, expected one of `text_only`, `vision_chat`, `vision_realtime`"};
    }
    m.capability = *cap;
  }
  return m;
}

Result<ModelMetadata, std::string> parse_model_metadata(std::string_view text) {
  auto j = parse_json_no_duplicate_keys(text);
  if (!j) return Err{std::move(j).error()};
  return model_metadata_from_json(*j);
}

// All or nothing: the first bad record fails the whole list, and its error does not say which
// position it had.
Result<std::vector<ModelMetadata>, std::string> parse_model_metadata_list(std::string_view text) {
  auto j = parse_json_no_duplicate_keys(text);
  if (!j) return Err{std::move(j).error()};
  if (!j->is_array()) return Err{std::string("invalid type: expected a sequence")};
  std::vector<ModelMetadata> out;
  for (const auto& item : *j) {
    auto m = model_metadata_from_json(item);
    if (!m) return Err{std::move(m).error()};
    out.push_back(std::move(m).value());
  }
  return out;
}

}  // namespace norvix
