// API key records: secrets, hashes and the JSON codecs.
#include <gtest/gtest.h>

#include <regex>

#include "storage/api_key.h"

namespace norvix {
namespace {

// The secret pattern is "sk-" plus a version 4 UUID without hyphens: 12 + 1 + 3 + 1 + 15 = 32 hex
// digits, with the version digit 4 in 13th place and the variant digit in 17th. The id needs only
// 32 lower-case hex digits.
TEST(ApiKeyRecord, SecretAndIdFormats) {
  const std::string secret = generate_api_key_secret();
  const std::string id = generate_api_key_id();
  EXPECT_TRUE(std::regex_match(secret, std::regex("sk-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << secret;
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_NE(generate_api_key_secret(), secret);
  // Dropping the three characters of "sk-" leaves two 32-digit strings to compare; with the prefix
  // left on, they would differ whatever the generators did.
  EXPECT_NE(secret.substr(3), id);
}

TEST(ApiKeyRecord, HashIsSha256Hex) {
  EXPECT_EQ(hash_api_key(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
  // A fixed digest pins plain, unsalted SHA-256 in lower-case hex. Stored hashes would stop
  // matching their secrets if any of that changed.
  EXPECT_EQ(hash_api_key("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  const std::string s = "sk-0123456789abcdef0123456789abcdef";
  EXPECT_EQ(hash_api_key(s), hash_api_key(s));
  // The two secrets differ in their last digit only, so a hash over a shortened secret would be
  // caught.
  EXPECT_NE(hash_api_key(s), hash_api_key("sk-0123456789abcdef0123456789abcdee"));
}

TEST(ApiKeyRecord, PermissionListParsing) {
  using P = KeyPermission;
  struct Case {
    const char* text;
    bool ok;
    std::vector<P> expected;
  };
  // A permission is either a bare name or an object with that name as its single key and null as
  // its value. Names are case-sensitive, the outer value must be an array, and duplicates are kept
  // in input order.
  const Case cases[] = {
      {"[]", true, {}},
      {R"([{"inference": null}, "inference"])", true, {P::Inference, P::Inference}},
      {R"(["modelmanagement","training","cachemanagement","systemconfig","fullaccess"])", true,
       {P::ModelManagement, P::Training, P::CacheManagement, P::SystemConfig, P::FullAccess}},
      {R"(["FullAccess"])", false, {}},
      {R"("inference")", false, {}},
      {R"([{"inference": 1}])", false, {}},
      {R"([{"inference": null, "training": null}])", false, {}},
      {R"([1])", false, {}},
      {"[", false, {}},
  };
  for (const Case& c : cases) {
    auto r = parse_permissions_json(c.text);
    // A mismatch has to end the test here, because the next check dereferences the result.
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.expected) << c.text;
    }
  }
  auto unknown = parse_permissions_json(R"(["admin"])");
  ASSERT_FALSE(unknown.ok());
  // The message must carry both the rejected name and the accepted ones, which "fullaccess" stands
  // for.
  EXPECT_NE(unknown.error().find("admin"), std::string::npos);
  EXPECT_NE(unknown.error().find("fullaccess"), std::string::npos);
  // Writing uses bare names only, although reading also takes the object form.
  EXPECT_EQ(permissions_to_json({P::Inference, P::FullAccess}), R"(["inference","fullaccess"])");
}

TEST(ApiKeyRecord, StatusDeserialisation) {
  EXPECT_EQ(*deserialize_key_status("expired"), KeyStatus::Expired);
  // Status follows the same two forms as permissions: a bare name, or a one-key object holding
  // null.
  EXPECT_EQ(*deserialize_key_status(nlohmann::json::parse(R"({"suspended": null})")), KeyStatus::Suspended);
  for (const char* bad : {R"("Active")", R"({"active": 1})", "3", R"("")"}) {
    auto r = deserialize_key_status(nlohmann::json::parse(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find("revoked"), std::string::npos);
  }
}

TEST(ApiKeyRecord, SerialisedFormOrderAndNulls) {
  APIKey k;
  k.key_id = "id1";
  k.key_hash = "must-not-appear";
  k.name = "n";
  k.permissions = {KeyPermission::Inference};
  k.created_at = 5;
  k.rate_limit = 60;
  // The whole text is compared, so field order counts, unset optionals must appear as null rather
  // than be left out, and the hash set above must be absent.
  EXPECT_EQ(serialize_api_key(k).dump(),
            R"({"key_id":"id1","name":"n","permissions":["inference"],"status":"active","created_at":5,)"
            R"("expires_at":null,"last_used":null,"usage_count":0,"rate_limit":60,"allowed_models":[],)"
            R"("quota_max_requests":null,"quota_max_input_tokens":null,"quota_max_output_tokens":null,)"
            R"("usage_input_tokens":0,"usage_output_tokens":0,"updated_at":null,"description":null})");
  k.key = "sk-x";
  auto with_secret = serialize_api_key(k);
  // Unlike the other optionals, the secret has no entry when unset; when set it comes second. A
  // JSON object sorted by key would put "allowed_models" first and fail here.
  auto it = with_secret.begin();
  EXPECT_EQ(it.key(), "key_id");
  EXPECT_EQ((++it).key(), "key");
  EXPECT_EQ((++it).key(), "name");
}

TEST(ApiKeyRecord, JsonFormReadsBackAndRejectsWrongTypes) {
  APIKey k;
  k.key_id = "id1";
  k.name = "n";
  k.permissions = {KeyPermission::SystemConfig};
  k.status = KeyStatus::Revoked;
  k.created_at = -3;
  k.expires_at = 99;
  // The largest 64-bit value would be damaged by a detour through a signed integer or a double.
  k.usage_count = UINT64_MAX;
  k.rate_limit = 7;
  k.allowed_models = {"a"};
  k.quota_max_output_tokens = 12;
  k.description = "x";
  k.key = "sk-secret";
  // Going through text checks what a reader of the dump gets. key_hash stays unset in k because
  // the JSON leaves it out, and a set hash would break the equality below.
  auto back = api_key_from_json(nlohmann::json::parse(serialize_api_key(k).dump()));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, k);

  // The numeric cases sit just outside their ranges: -1 for an unsigned count, and 4294967296, one
  // more than a 32-bit unsigned field can hold.
  for (const char* bad : {R"({"key_id": "a"})", R"({"key_id":"a","name":"n","permissions":[],"status":"active",
      "created_at":1,"usage_count":-1,"rate_limit":1,"allowed_models":[]})",
                          R"({"key_id":"a","name":"n","permissions":[],"status":"active",
      "created_at":1,"usage_count":1,"rate_limit":4294967296,"allowed_models":[]})",
                          R"(["a"])", "7"}) {
    EXPECT_FALSE(api_key_from_json(nlohmann::json::parse(bad)).ok()) << bad;
  }
}

}  // namespace
}  // namespace norvix
