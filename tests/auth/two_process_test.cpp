// Two processes on one data directory: this test process plays the desktop
// program with its own key manager while the real `vesm` program creates,
// revokes and deletes keys. Neither undoes the other's changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "auth/auth_manager.h"
#include "storage/app_store.h"
#include "support/run_program.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

test::ProgramRun vesm(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"vesm"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_program(std::filesystem::path(NORVIX_TEST_BINARY).parent_path() / "vesm", argv);
}

TEST(TwoProcesses, KeyChangesOfTheCommandLineStandInTheDesktopProgram) {
  test::TempHome home;
  const auto data_dir = home.home() / ".local/share/com.norvix";
  auto store = open_app_store(data_dir);
  ASSERT_TRUE(store.ok());
  auto gui = std::make_shared<AuthManager>(*store);
  ASSERT_TRUE(gui->load_key_state().ok());

  GenerateKeyParams p;
  p.name = "desktop";
  p.permissions = {KeyPermission::Inference};
  auto kept = gui->generate_key(p);
  auto doomed = gui->generate_key(p);
  ASSERT_TRUE(kept.ok() && doomed.ok());
  ASSERT_TRUE(gui->verify_key(kept->secret, KeyPermission::Inference).ok());

  auto created = vesm({"api-key", "create", "-n", "from-cli"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  auto revoked = vesm({"api-key", "revoke", kept->key_id});
  ASSERT_EQ(revoked.exit_code, 0) << revoked.err;
  auto deleted = vesm({"api-key", "delete", doomed->key_id});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;

  // The desktop side sees all three on its next request and keeps them when it saves.
  EXPECT_FALSE(gui->verify_key(kept->secret, KeyPermission::Inference).ok());
  EXPECT_FALSE(gui->verify_key(doomed->secret, KeyPermission::Inference).ok());
  ASSERT_TRUE(gui->record_key_usage(kept->key_id, 3, 4).ok());
  ASSERT_TRUE(gui->flush().ok());
  gui->shutdown();
  std::vector<std::string> names;
  for (const APIKey& k : gui->list_keys()) names.push_back(k.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"desktop", "from-cli"}));

  auto stored = (*store)->load_api_keys();
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ(stored->at(kept->key_id).status, KeyStatus::Revoked);
  EXPECT_EQ(stored->at(kept->key_id).usage_count, 1u);
  EXPECT_EQ(stored->at(kept->key_id).usage_input_tokens, 3u);
  EXPECT_FALSE(stored->contains(doomed->key_id));

  auto listed = vesm({"api-key", "list", "-f", "json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("revoked"), std::string::npos);
  EXPECT_EQ(listed.out.find(doomed->key_id), std::string::npos);
  for (const auto& secret : {kept->secret, doomed->secret}) {
    EXPECT_EQ(listed.out.find(secret.substr(3)), std::string::npos);
    EXPECT_EQ(listed.err.find(secret.substr(3)), std::string::npos);
  }
}

}  // namespace
}  // namespace norvix
