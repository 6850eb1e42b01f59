// Key-administration handlers without the transport: the gate, validation
// order, reply shapes and the strict body readers.
#include <gtest/gtest.h>

#include "auth/auth_manager.h"
#include "auth/key_admin.h"
#include "storage/app_store.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

// Each test gets its own directory, store and manager, with one full-access key already made. Key
// counts in the tests therefore include that admin key.
class KeyAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = open_app_store(dir_.path());
    ASSERT_TRUE(store.ok());
    manager_ = std::make_shared<AuthManager>(*store);
    ASSERT_TRUE(manager_->load_key_state().ok());
    GenerateKeyParams admin;
    admin.name = "admin";
    admin.permissions = {KeyPermission::FullAccess};  // it may grant every permission
    // A rate and a quota of one would stop a second call if the handlers charged them to the admin
    // key. The tests make many calls with this key, so they depend on that not happening.
    admin.rate_limit = 1;
    admin.quota_max_requests = 1;
    auto key = manager_->generate_key(admin);
    ASSERT_TRUE(key.ok());
    admin_header_ = "Bearer " + key->secret;
    admin_id_ = key->key_id;
  }
  Authorization auth() const { return admin_header_; }
  // Sends the JSON through the real body reader, so a test can reach checks that only the handler
  // makes. The expectation does not stop the test before the result is dereferenced, so pass only
  // JSON that the reader accepts.
  CreateApiKeyBody body(const char* json) {
    auto b = parse_create_api_key_body(nlohmann::json::parse(json));
    EXPECT_TRUE(b.ok()) << json;
    return *b;
  }
  // Members are destroyed in reverse order, so declaring the directory first lets the fixture drop
  // its manager before the directory object goes.
  test::TempDir dir_;
  std::shared_ptr<AuthManager> manager_;
  std::string admin_header_;
  std::string admin_id_;
};

TEST_F(KeyAdmin, CreateValidatesInOrderAndNormalises) {
  struct Case {
    const char* json;
    std::string error;
    const char* param;
  };
  // The first two rows carry two faults each, and the expected answer shows which check runs
  // first: the name before the quotas, then the request quota before the input-token quota. In the
  // last row the permission is not trimmed, so its leading space gives two spaces after the colon.
  const Case cases[] = {
      {R"({"name": "  ", "quota_max_requests": 0})", "name must be non-empty", "name"},
      {R"({"name": "a", "quota_max_requests": 0, "quota_max_input_tokens": 0})",
       "quota_max_requests must be > 0 or omitted", "quota_max_requests"},
      {R"({"name": "a", "quota_max_output_tokens": 0})", "quota_max_output_tokens must be > 0 or omitted",
       "quota_max_output_tokens"},
      {R"({"name": "a", "permissions": [" inference"]})", "unknown permission:  inference", "permissions"},
  };
  for (const Case& c : cases) {
    auto r = create_key_handler(manager_.get(), auth(), body(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), invalid_request_error(c.error, c.param));
  }

  // The two spellings of inference fold into one entry and keep their place before fullaccess. A
  // rate of 0 becomes 100, 0 days means no expiry, " m1 " and "m1" become one model, and the
  // unknown member is ignored.
  auto created = create_key_handler(
      manager_.get(), auth(),
      body(R"({"name": " n ", "permissions": ["Inference", "INFERENCE", "fullaccess"], "rate_limit": 0,
               "expires_in_days": 0, "allowed_models": [" m1 ", "m1"], "extra": 1})"));
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->size(), 3u);
  auto it = created->begin();
  EXPECT_EQ(it.key(), "key");
  EXPECT_EQ((++it).key(), "key_id");
  EXPECT_EQ((++it).key(), "warning");
  const std::string id = (*created)["key_id"];
  // The id is padded on purpose: the lookup has to trim it to find the key.
  auto view = get_key_handler(manager_.get(), auth(), "  " + id + " ");
  ASSERT_TRUE(view.ok());
  EXPECT_EQ((*view)["permissions"], nlohmann::ordered_json::parse(R"(["inference","fullaccess"])"));
  EXPECT_EQ((*view)["rate_limit"], 100);
  EXPECT_TRUE((*view)["expires_at"].is_null());
  EXPECT_EQ((*view)["allowed_models"], nlohmann::ordered_json::parse(R"(["m1"])"));
  EXPECT_FALSE(view->contains("key"));
  EXPECT_FALSE(view->contains("key_hash"));
  // Cutting the first three characters removes the "sk-" prefix, so the search also finds the
  // secret if it appears without that prefix.
  EXPECT_EQ(view->dump().find((*created)["key"].get<std::string>().substr(3)), std::string::npos);
}

// Twelve handler calls here use the admin key, refused ones included. The closing check for a
// usage count above 5 thus shows that calls are counted although both limits are one.
TEST_F(KeyAdmin, ListIsSortedAndUpdateDeleteRevokeRotateShapes) {
  auto a = create_key_handler(manager_.get(), auth(), body(R"({"name": "a"})"));
  ASSERT_TRUE(a.ok());
  auto list = list_keys_handler(manager_.get(), auth());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // The comparison is strict, so it shows ascending order and also that the two ids differ.
  EXPECT_LT((*list)[0]["key_id"].get<std::string>(), (*list)[1]["key_id"].get<std::string>());

  const std::string id = (*a)["key_id"];
  // A quota is set first so that the null seen after the empty update proves it was cleared, not
  // merely never set.
  UpdateApiKeyBody limits;
  limits.quota_max_requests = 5;
  ASSERT_TRUE(update_key_handler(manager_.get(), auth(), id, limits).ok());
  // An empty update clears the quotas and answers the view in sorted order.
  auto updated = update_key_handler(manager_.get(), auth(), id, *parse_update_api_key_body(nlohmann::json::object()));
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->begin().key(), "key");
  EXPECT_EQ((*updated)["ok"], true);
  EXPECT_TRUE((*updated)["key"]["quota_max_requests"].is_null());
  EXPECT_EQ((*updated)["key"].begin().key(), "allowed_models");
  EXPECT_FALSE((*updated)["key"]["updated_at"].is_null());

  // A rate of zero is accepted on this path, while the desktop command update_api_key_quota
  // refuses it.
  UpdateApiKeyBody zero_rate;
  zero_rate.rate_limit = 0;
  EXPECT_TRUE(update_key_handler(manager_.get(), auth(), id, zero_rate).ok());
  // On update one message covers the quota fields together and names no single parameter, unlike
  // the per-field messages on create.
  UpdateApiKeyBody zero_quota;
  zero_quota.quota_max_input_tokens = 0;
  EXPECT_EQ(update_key_handler(manager_.get(), auth(), id, zero_quota).error(),
            invalid_request_error("quota fields must be > 0 or omitted (null) for unlimited"));
  auto unknown_update = update_key_handler(manager_.get(), auth(), "zz", {});
  EXPECT_EQ(unknown_update.error(), unknown_key_id_error("zz"));
  auto unknown_get = get_key_handler(manager_.get(), auth(), "zz");
  EXPECT_EQ(api_error_status(unknown_get.error()), 404);

  // Revoking or deleting a key that does not exist is not reported as done.
  EXPECT_EQ(revoke_key_handler(manager_.get(), auth(), " zz ").error(), unknown_key_id_error("zz"));
  EXPECT_EQ(delete_key_handler(manager_.get(), auth(), "zz").error(), unknown_key_id_error("zz"));
  auto rotated = rotate_key_handler(manager_.get(), auth(), id);
  ASSERT_TRUE(rotated.ok());
  EXPECT_EQ((*rotated)["warning"], "Store the new key; the old secret no longer works.");
  auto rotate_unknown = rotate_key_handler(manager_.get(), auth(), "zz");
  ASSERT_FALSE(rotate_unknown.ok());
  EXPECT_EQ(api_error_status(rotate_unknown.error()), 404);

  // The admin key's quota (1 request) and rate (1 per minute) never applied here.
  EXPECT_GT(manager_->get_key_clone(admin_id_)->usage_count, 5u);
}

TEST_F(KeyAdmin, GateAnswers) {
  // The header is valid, so the 503 can only come from the null manager.
  EXPECT_EQ(api_error_status(list_keys_handler(nullptr, auth()).error()), 503);
  EXPECT_EQ(list_keys_handler(manager_.get(), std::nullopt).error().message,
            "API key required: send header Authorization: Bearer <your_api_key>");
  // This key is genuine but holds only Inference, so the 403 is about permission and not about an
  // unknown secret.
  GenerateKeyParams user;
  user.name = "user";
  user.permissions = {KeyPermission::Inference};
  auto k = manager_->generate_key(user);
  ASSERT_TRUE(k.ok());
  const std::string header = "Bearer " + k->secret;
  EXPECT_EQ(api_error_status(list_keys_handler(manager_.get(), header).error()), 403);
}

// The readers work on JSON alone, so these cases need no store or manager.
TEST(KeyAdminBody, ReadersRejectWrongTypesNamingTheMember) {
  struct Case {
    const char* json;
    bool create;
    const char* member;
  };
  // The large numbers sit one past a type's range: 4294967296 is 2^32 and 9223372036854775808 is
  // 2^63. A null permissions list is refused on create, although a null rate_limit is accepted on
  // update below.
  const Case cases[] = {
      {R"({})", true, "name"},
      {R"({"name": 5})", true, "name"},
      {R"({"name": "a", "rate_limit": 4294967296})", true, "rate_limit"},
      {R"({"name": "a", "expires_in_days": -1})", true, "expires_in_days"},
      {R"({"name": "a", "permissions": null})", true, "permissions"},
      {R"({"name": "a", "allowed_models": [1]})", true, "allowed_models"},
      {R"({"usage_count_update": 9223372036854775808})", false, "usage_count_update"},
      {R"({"quota_max_requests": "5"})", false, "quota_max_requests"},
  };
  for (const Case& c : cases) {
    const auto j = nlohmann::json::parse(c.json);
    // The error is read without checking for success first, so a new row must hold a body that its
    // reader refuses.
    const std::string error =
        c.create ? parse_create_api_key_body(j).error() : parse_update_api_key_body(j).error();
    EXPECT_NE(error.find(c.member), std::string::npos) << c.json << " -> " << error;
  }
  // The usage count change is signed, so -1 is valid, and a null rate_limit reads the same as one
  // left out.
  auto ok = parse_update_api_key_body(nlohmann::json::parse(R"({"usage_count_update": -1, "rate_limit": null})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->usage_count_update, -1);
  EXPECT_FALSE(ok->rate_limit);
}

}  // namespace
}  // namespace norvix
