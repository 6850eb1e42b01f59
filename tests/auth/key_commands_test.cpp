// The desktop key commands: argument normalisation, messages and answers.
#include <gtest/gtest.h>

#include "auth/auth_manager.h"
#include "auth/key_commands.h"
#include "storage/app_store.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

// Unlike the handler fixture, this one starts with no keys, so tests can expect an empty list or
// an exact count.
class KeyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = open_app_store(dir_.path());
    ASSERT_TRUE(store.ok());
    manager_ = std::make_shared<AuthManager>(*store);
    ASSERT_TRUE(manager_->load_key_state().ok());
  }
  // Generates a key through the command and then fetches it from the manager by the returned id,
  // so tests check what was kept and not just the answer. Use it only with arguments the command
  // accepts, since a failure is noted but does not stop the dereference.
  APIKey created(const GenerateApiKeyArgs& args) {
    auto r = generate_api_key(*manager_, args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return *manager_->get_key_clone((*r)["key_id"].get<std::string>());
  }
  test::TempDir dir_;
  std::shared_ptr<AuthManager> manager_;
};

TEST_F(KeyCommands, GenerateNormalisesArguments) {
  GenerateApiKeyArgs args;
  args.name = "  desk  ";
  args.permissions = {"Inference", "inference", "FULLACCESS"};
  args.rate_limit = 0;
  // Blank entries beside a real one are dropped.
  args.allowed_models = std::vector<std::string>{"m1", " m1 ", ""};
  // A description of blanks only is treated as none, whereas a blank name is refused.
  args.description = "   ";
  args.expires_in_days = 0;
  const APIKey k = created(args);
  EXPECT_EQ(k.name, "desk");
  EXPECT_EQ(k.permissions, (std::vector<KeyPermission>{KeyPermission::Inference, KeyPermission::FullAccess}));
  EXPECT_EQ(k.rate_limit, 100u);
  EXPECT_EQ(k.allowed_models, std::vector<std::string>{"m1"});
  EXPECT_FALSE(k.description);
  EXPECT_FALSE(k.expires_at);

  // With no permissions given, the key gets Inference alone.
  GenerateApiKeyArgs plain;
  plain.name = "p";
  EXPECT_EQ(created(plain).permissions, std::vector<KeyPermission>{KeyPermission::Inference});

  // The name "p" is already taken by the key made just above, so this also shows that names need
  // not be unique. The answer puts key_id before key, the reverse of the HTTP create reply.
  auto answer = generate_api_key(*manager_, plain);
  ASSERT_TRUE(answer.ok());
  auto it = answer->begin();
  EXPECT_EQ(it.key(), "key_id");
  EXPECT_EQ((++it).key(), "key");
  EXPECT_TRUE((*answer)["key"].get<std::string>().starts_with("sk-"));
}

TEST_F(KeyCommands, GenerateRejectionsComeInOrder) {
  struct Case {
    GenerateApiKeyArgs args;
    std::string message;
  };
  // Starts each row from a valid name, so the only faults are those the row sets itself.
  auto with = [](auto f) {
    GenerateApiKeyArgs a;
    a.name = "n";
    f(a);
    return a;
  };
  // Rows with two faults fix the order of the checks: name, then request quota, then input tokens,
  // then output tokens. The description row passes an explicit length of 3, because a plain
  // literal would end at the NUL and lose the control character being tested.
  const Case cases[] = {
      {with([](auto& a) { a.name = "   "; a.quota_max_requests = 0; }), "名称不能为空"},
      {with([](auto& a) { a.permissions = {" inference"}; }), "未知权限:  inference"},
      {with([](auto& a) { a.quota_max_requests = 0; a.quota_max_input_tokens = 0; }),
       "总请求上限须大于 0，或留空表示不限"},
      {with([](auto& a) { a.quota_max_input_tokens = 0; a.quota_max_output_tokens = 0; }),
       "输入 token 上限须大于 0，或留空表示不限"},
      {with([](auto& a) { a.quota_max_output_tokens = 0; }), "输出 token 上限须大于 0，或留空表示不限"},
      // A list of blank entries only would become the empty list, which
      // opens every model.
      {with([](auto& a) { a.allowed_models = std::vector<std::string>{" ", ""}; }),
       "allowed_models must not contain a blank entry"},
      {with([](auto& a) { a.description = std::string("a\0b", 3); }), "description must not contain control characters"},
  };
  for (const Case& c : cases) {
    auto r = generate_api_key(*manager_, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AppError::invalid_argument(c.message));
  }
  // None of the refused calls may leave a key behind, so validation has to finish before anything
  // is stored.
  EXPECT_TRUE(manager_->list_keys().empty());
}

TEST_F(KeyCommands, UpdateQuotaAndRateLimit) {
  GenerateApiKeyArgs args;
  args.name = "n";
  args.quota_max_requests = 10;
  args.rate_limit = 7;
  const APIKey k = created(args);

  // The id is blank and the rate is zero, and the id is the fault reported.
  UpdateApiKeyQuotaArgs blank{.key_id = " "};
  blank.limits.rate_limit = 0;
  EXPECT_EQ(update_api_key_quota(*manager_, blank).error(), AppError::invalid_argument("key_id 不能为空"));
  // With both a zero rate and a zero quota, the rate is reported first.
  UpdateApiKeyQuotaArgs zero_rate{.key_id = k.key_id};
  zero_rate.limits.rate_limit = 0;
  zero_rate.limits.quota_max_requests = 0;
  EXPECT_EQ(update_api_key_quota(*manager_, zero_rate).error(), AppError::invalid_argument("速率须大于 0"));
  UpdateApiKeyQuotaArgs zero_quota{.key_id = k.key_id};
  zero_quota.limits.quota_max_input_tokens = 0;
  EXPECT_EQ(update_api_key_quota(*manager_, zero_quota).error(),
            AppError::invalid_argument("各配额须大于 0，或留空表示不限"));

  // No limits are passed, and the two kinds behave differently: the request quota of 10 is
  // cleared, while the rate stays at 7. The padded id must be trimmed for the key to be found.
  auto ok = update_api_key_quota(*manager_, {.key_id = " " + k.key_id + " "});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, "API Key 限制已更新");
  const APIKey after = *manager_->get_key_clone(k.key_id);
  EXPECT_FALSE(after.quota_max_requests);
  EXPECT_TRUE(after.updated_at);
  EXPECT_EQ(after.rate_limit, 7u);

  auto unknown = update_api_key_quota(*manager_, {.key_id = "nope"});
  EXPECT_EQ(unknown.error(), AppError::not_found("未知 key_id: nope"));

  // No request has used the key yet, so all 7 remain, and the reset lies at most one minute ahead.
  auto rl = get_api_key_rate_limit(*manager_, k.key_id);
  ASSERT_TRUE(rl.ok());
  EXPECT_EQ((*rl)["remaining"], 7);
  EXPECT_LE((*rl)["reset_in_secs"].get<std::uint64_t>(), 60u);
  EXPECT_EQ(get_api_key_rate_limit(*manager_, "nope").error(), AppError::not_found("未知 key_id: nope"));
}

TEST_F(KeyCommands, RevokeRotateDeleteAndList) {
  GenerateApiKeyArgs args;
  args.name = "n";
  const APIKey k = created(args);
  auto rotated = rotate_api_key(*manager_, k.key_id);
  ASSERT_TRUE(rotated.ok());
  // The 35 characters include the three that substr(3) cuts off below, which leaves 32 for the
  // leak check to search for.
  EXPECT_EQ(rotated->size(), 35u);
  EXPECT_EQ(rotate_api_key(*manager_, "nope").error(), AppError::not_found("未知 key_id: nope"));
  EXPECT_EQ(*revoke_api_key(*manager_, k.key_id), "API Key 已撤销");
  EXPECT_EQ(revoke_api_key(*manager_, "nope").error(), AppError::not_found("未知 key_id: nope"));

  // Revoking keeps the key in the list with a changed status; only the deletion below removes it.
  const auto listed = *list_api_keys(*manager_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "revoked");
  EXPECT_FALSE(listed[0].contains("key"));
  EXPECT_FALSE(listed[0].contains("key_hash"));
  EXPECT_EQ(listed.dump().find(rotated->substr(3)), std::string::npos);

  EXPECT_EQ(*delete_api_key(*manager_, k.key_id), "API Key 已删除");
  // A second deletion answers not found, so the command does not report success when there was
  // nothing to delete.
  EXPECT_EQ(delete_api_key(*manager_, k.key_id).error(), AppError::not_found("未知 key_id: " + k.key_id));
  EXPECT_TRUE(list_api_keys(*manager_)->empty());
}

// The key page's list reads the key table again only where another program
// changed it: with its pages damaged under a running program, the list
// answers the keys held in memory until a read meets the damage, and then
// fails with the damage as its reason, never with an empty list.
TEST_F(KeyCommands, ADamagedKeyTableFailsTheListOnceAReadMeetsIt) {
  auto named = [](std::string name) {
    GenerateKeyParams p;
    p.name = std::move(name);
    p.permissions = {KeyPermission::Inference};
    return p;
  };
  // Both rounds run the same steps and differ only in whether a second manager writes before the
  // damage. Each opens its own directory, so the pages damaged in the first round cannot affect
  // the second.
  for (const bool changed_elsewhere : {false, true}) {
    SCOPED_TRACE(changed_elsewhere ? "a key made by another program since the last read" : "no change since");
    test::TempDir dir;
    auto store = open_app_store(dir.path());
    ASSERT_TRUE(store.ok());
    auto manager = std::make_shared<AuthManager>(*store);
    ASSERT_TRUE(manager->load_key_state().ok());
    ASSERT_TRUE(manager->generate_key(named("held")).ok());
    ASSERT_TRUE(list_api_keys(*manager).ok());
    // A second store and manager on the same directory stand in for the other program. Both go out
    // of scope at the end of this block, before the pages are damaged.
    if (changed_elsewhere) {
      auto other_store = open_app_store(dir.path());
      ASSERT_TRUE(other_store.ok());
      AuthManager other(*other_store);
      ASSERT_TRUE(other.load_key_state().ok());
      ASSERT_TRUE(other.generate_key(named("other")).ok());
    }
    damage_api_keys_pages(dir.path());
    auto listed = list_api_keys(*manager);
    if (changed_elsewhere) {
      ASSERT_FALSE(listed.ok()) << listed->dump();
      // This is SQLite's own text for a corrupt database, so finding it shows that the cause
      // reaches the caller.
      EXPECT_NE(listed.error().message().find("database disk image is malformed"), std::string::npos)
          << listed.error().message();
    } else {
      ASSERT_TRUE(listed.ok()) << listed.error().message();
      // The table is already damaged here, so finding the held key shows that the answer came from
      // memory.
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ((*listed)[0]["name"], "held");
    }
  }
}

}  // namespace
}  // namespace norvix
