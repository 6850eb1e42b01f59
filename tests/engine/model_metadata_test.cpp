/*
 * Checks the JSON form of model metadata in both directions: what a record is written as, and
 * which texts the parser accepts, completes with defaults or refuses. Writing tests start from
 * sample() and change single fields; reading tests start from kRequiredOnly and add, replace or
 * drop keys before dumping it to text again. The parser hands back a result that holds either a
 * record or an error message, so each test checks ok() before it reads one or the other.
 */
#include <gtest/gtest.h>

#include "engine/model_metadata.h"

namespace norvix {
namespace {

// Leaves local_path, hf_repo, download_url, the validation fields and capability at their
// defaults, so a test sees only the optional values it sets itself.
ModelMetadata sample() {
  ModelMetadata m;
  m.id = "org/repo";
  m.name = "Repo";
  m.description = "desc";
  m.author = "org";
  m.architecture = "llm";
  m.parameters = "7B";
  m.size_bytes = 5;
  m.max_context_length = 8192;
  m.quantization_formats = {"Q4_K_M"};
  m.tags = {"gguf"};
  return m;
}

// The text must open with its brace at offset 0: the repeated `tags` case inserts a second key at
// offset 1, just inside the object.
const char* kRequiredOnly = R"({"id":"a","name":"b","description":"c","author":"d",
  "architecture":"e","parameters":"f","size_bytes":1,"max_context_length":2,
  "quantization_formats":[],"tags":[]})";

// Needs ordered_json, which keeps insertion order; a plain nlohmann::json sorts its keys and would
// hide the order being tested.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// An absent local_path is written as null, while an absent file_validation_error leaves no key at
// all: 15 keys without it, 16 with it.
TEST(ModelMetadataTest, WritesKeysInOrderAndOmitsAbsentValidationError) {
  ModelMetadata m = sample();
  EXPECT_EQ(keys_of(model_metadata_to_json(m)),
            (std::vector<std::string>{"id", "name", "description", "author", "architecture",
                                      "parameters", "size_bytes", "max_context_length",
                                      "quantization_formats", "tags", "download_url", "local_path",
                                      "hf_repo", "file_valid", "capability"}));
  EXPECT_TRUE(model_metadata_to_json(m)["local_path"].is_null());

  m.file_valid = false;
  m.file_validation_error = "broken";
  m.capability = ModelCapability::VisionRealtime;
  const auto j = model_metadata_to_json(m);
  const auto keys = keys_of(j);
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys[14], "file_validation_error");
  EXPECT_EQ(keys[15], "capability");
  EXPECT_EQ(j["capability"], "vision_realtime");
}

TEST(ModelMetadataTest, RoundTripsEveryOptionalCombination) {
  // Each of the four mask bits switches one optional part on. Mask 5, for example, sets local_path
  // and the failed validation, and 5 % 3 picks the capability with value 2.
  for (int mask = 0; mask < 16; ++mask) {
    ModelMetadata m = sample();
    if (mask & 1) m.local_path = "/models/x";
    if (mask & 2) m.hf_repo = "org/x";
    if (mask & 4) {
      m.file_valid = false;
      m.file_validation_error = "bad";
    }
    if (mask & 8) m.download_url = "https://example.invalid/x";
    m.capability = static_cast<ModelCapability>(mask % 3);
    const auto back = parse_model_metadata(model_metadata_to_json(m).dump());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, m) << mask;
  }
}

TEST(ModelMetadataTest, RequiredKeysOnlyFillsDefaults) {
  const auto m = parse_model_metadata(kRequiredOnly);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->download_url, "");
  EXPECT_FALSE(m->local_path);
  EXPECT_FALSE(m->hf_repo);
  EXPECT_FALSE(m->file_validation_error);
  EXPECT_TRUE(m->file_valid);
  EXPECT_EQ(m->capability, ModelCapability::TextOnly);
}

TEST(ModelMetadataTest, RefusesBadInput) {
  auto base = nlohmann::json::parse(kRequiredOnly);
  auto with = [&](const char* key, nlohmann::json v) {
    auto j = base;
    j[key] = std::move(v);
    return j.dump();
  };
  auto without = [&](const char* key) {
    auto j = base;
    j.erase(key);
    return j.dump();
  };
  // error_part is matched as a substring, so the wording around the field name may change but the
  // field must still be named. Repeated keys are written as raw text because a JSON object in
  // memory holds each key once. The repeated `id` text also lacks other required keys, yet the
  // repetition is what gets reported.
  const struct {
    std::string text;
    std::string error_part;
  } cases[] = {
      {without("tags"), "missing field `tags`"},
      {without("id"), "missing field `id`"},
      {with("size_bytes", -1), "size_bytes"},
      {with("max_context_length", 1.5), "max_context_length"},
      {with("size_bytes", "5"), "size_bytes"},
      {with("capability", "Vision_Chat"), "unknown variant `Vision_Chat`"},
      {with("tags", nlohmann::json::array({1})), "tags"},
      {R"({"id":"a","id":"b"})", "duplicate key `id`"},
      {std::string(kRequiredOnly).replace(1, 0, R"("tags":[],)"), "duplicate key `tags`"},
  };
  for (const auto& c : cases) {
    const auto r = parse_model_metadata(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

TEST(ModelMetadataTest, IgnoresUnknownKeysAndReadsNullAsAbsent) {
  auto j = nlohmann::json::parse(kRequiredOnly);
  j["future_field"] = {1, 2};
  j["local_path"] = nullptr;
  // The writer leaves this key out when there is no error, but the reader must take an explicit
  // null as well.
  j["file_validation_error"] = nullptr;
  const auto m = parse_model_metadata(j.dump());
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_FALSE(m->local_path);
  EXPECT_FALSE(m->file_validation_error);

  const auto list = parse_model_metadata_list("[" + j.dump() + "," + j.dump() + "]");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
  // A repeated key inside a nested list element is refused too.
  EXPECT_FALSE(parse_model_metadata_list(R"([{"id":"a","id":"a"}])").ok());
}

}  // namespace
}  // namespace norvix
