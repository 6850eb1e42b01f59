// `vesm api-key ...` against the shared database, with this test process
// holding its own key manager on the same data directory, as the desktop
// program would: what vesm changes is what the other process enforces.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "cli/run_vesm.h"
#include "storage/app_store.h"
#include "support/temp_dir.h"

namespace norvix::test {
namespace {

class VesmApiKeys : public ::testing::Test {
 protected:
  TempHome home;
  std::filesystem::path data = home.home() / ".local/share/com.norvix";

  // "  key_id: X" / "  key:    Y" of the create answer.
  static std::string field(const std::string& out, const std::string& label) {
    const auto at = out.find(label);
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) return {};
    const auto start = at + label.size();
    return out.substr(start, out.find('\n', start) - start);
  }
};

TEST_F(VesmApiKeys, LifecycleSeenByAnotherProcess) {
  auto r = run_vesm({"api-key", "create", "-n", " ci key ", "-p", " Inference ,,FULLACCESS,inference", "-m", " a, ,b",
                     "-d", "   ", "--rate-limit", "7"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = field(r.out, "  key_id: ");
  const std::string secret = field(r.out, "  key:    ");
  EXPECT_EQ(r.out, "API Key 已写入数据库:\n  key_id: " + id + "\n  key:    " + secret +
                       "\n⚠ 请妥善保存，关闭终端后完整密钥仅可通过轮换再次获得。\n");
  EXPECT_EQ(r.err.find(secret), std::string::npos) << "the secret must not reach the log";

  auto store = open_app_store(data);
  ASSERT_TRUE(store.ok());
  auto other = std::make_shared<AuthManager>(*store);
  ASSERT_TRUE(other->load_key_state().ok());
  EXPECT_TRUE(other->verify_key(secret, KeyPermission::SystemConfig).ok());

  r = run_vesm({"api-key", "info", id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto info = nlohmann::json::parse(r.out);
  EXPECT_EQ(info["name"], "ci key");
  EXPECT_EQ(info["permissions"], nlohmann::json({"inference", "fullaccess"}));
  EXPECT_EQ(info["allowed_models"], nlohmann::json({"a", "b"}));
  EXPECT_EQ(info["rate_limit"], 7);
  EXPECT_TRUE(info["description"].is_null());
  EXPECT_FALSE(info.contains("key"));

  r = run_vesm({"api-key", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "key_id         name                     status       rpm        models\n" + std::string(90, '-') +
                       "\n" + id.substr(0, 13) + "… ci key                   Active       7          a,b\n");

  r = run_vesm({"api-key", "revoke", id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "已撤销: " + id + "\n");
  // The other process refuses the key on its next check, and its own saves
  // do not bring it back.
  EXPECT_FALSE(other->verify_key(secret, KeyPermission::Inference).ok());
  ASSERT_TRUE(other->flush().ok());
  r = run_vesm({"api-key", "list", "-f", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)[0]["status"], "revoked");

  r = run_vesm({"api-key", "rotate", id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("新密钥: sk-")) << r.out;

  r = run_vesm({"api-key", "delete", id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "已删除: " + id + "\n");
  EXPECT_FALSE(other->get_key_clone(id).has_value() && other->verify_key(secret, KeyPermission::Inference).ok());
  r = run_vesm({"api-key", "info", id});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "未找到 key_id: " + id + "\n");
}

TEST_F(VesmApiKeys, RefusalsAndHints) {
  auto r = run_vesm({"api-key", "create", "-n", "k", "-p", "inference,admin"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("CLI执行失败: 未知权限: admin（可用逗号分隔多个）"), std::string::npos) << r.err;

  r = run_vesm({"api-key", "list", "-f", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");  // nothing was created

  r = run_vesm({"api-key", "create", "-n", "k", "-m", ","});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = run_vesm({"api-key", "list"});
  EXPECT_TRUE(r.out.ends_with(" *\n")) << r.out;

  for (const char* verb : {"revoke", "rotate", "delete"}) {
    r = run_vesm({"api-key", verb, "no-such-id"});
    EXPECT_EQ(r.exit_code, 1) << verb;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no-such-id"), std::string::npos) << r.err;
  }

  r = run_vesm({"api-key", "test", "sk-abcdefghijklmnop"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "向 http://localhost:8080 校验 Key 需运行中的 HTTP 服务；CLI 未自动启动服务端点。\n"
            "（已收到 key 前缀: sk-abcdefghi…）\n");
  r = run_vesm({"api-key", "test", "abcde", "-e", "http://127.0.0.1:1234"});
  EXPECT_EQ(r.out,
            "向 http://127.0.0.1:1234 校验 Key 需运行中的 HTTP 服务；CLI 未自动启动服务端点。\n"
            "（已收到 key 前缀: abcde…）\n");
}

}  // namespace
}  // namespace norvix::test
