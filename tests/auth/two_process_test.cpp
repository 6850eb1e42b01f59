// Two processes on one data directory: this test process plays the desktop
// program with its own key manager while the real `vesm` program creates,
// revokes, rotates and deletes keys. Neither undoes the other's changes, also
// not when a write of the desktop side failed.
#include <gtest/gtest.h>
#include "test_locations.h"

#include <algorithm>
#include <atomic>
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
  test::VesmHome home;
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

// The desktop side's store, whose next write to api_keys fails once `fail_next` is set.
struct FlakyDesktop {
  std::shared_ptr<std::atomic<bool>> fail_next = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AppStore> store;
  std::shared_ptr<AuthManager> manager;

  explicit FlakyDesktop(const std::filesystem::path& data_dir) {
    AppStoreOptions options;
    options.key_write_fault = [fail = fail_next](std::string_view label) -> Status<> {
      if (fail->exchange(false)) return Err{AppError::internal(std::string(label) + ": injected write failure")};
      return {};
    };
    auto opened = open_app_store(data_dir, options);
    EXPECT_TRUE(opened.ok());
    store = *opened;
    // Debounced saves wait an hour: usage stays pending until flush() is called.
    manager = std::make_shared<AuthManager>(store, AuthClock{}, std::chrono::hours(1));
    EXPECT_TRUE(manager->load_key_state().ok());
  }
};

GeneratedKey desktop_key(AuthManager& manager) {
  GenerateKeyParams p;
  p.name = "desktop";
  p.permissions = {KeyPermission::Inference};
  auto key = manager.generate_key(p);
  EXPECT_TRUE(key.ok());
  return key.ok() ? *key : GeneratedKey{};
}

TEST(TwoProcesses, AFailedWriteIsDroppedAndNeverUndoesARevocationOrDeletion) {
  for (const std::string verb : {"revoke", "delete"}) {
    SCOPED_TRACE(verb);
    test::VesmHome home;
    FlakyDesktop gui(home.home() / ".local/share/com.norvix");
    const GeneratedKey key = desktop_key(*gui.manager);
    ASSERT_TRUE(gui.manager->verify_key(key.secret, KeyPermission::Inference).ok());
    ASSERT_TRUE(gui.manager->flush().ok());

    // The desktop side changes the key's limits, and that write fails: the
    // change is answered as failed and not shown.
    *gui.fail_next = true;
    KeyLimitsUpdate limits;
    limits.quota_max_requests = 50;
    ASSERT_FALSE(gui.manager->update_key_limits(key.key_id, limits).ok());
    EXPECT_FALSE(gui.manager->get_key_clone(key.key_id)->quota_max_requests);

    auto changed = vesm({"api-key", verb, key.key_id});
    ASSERT_EQ(changed.exit_code, 0) << changed.err;

    // The next request and the next save both respect the other side's change.
    EXPECT_FALSE(gui.manager->verify_key(key.secret, KeyPermission::Inference).ok());
    ASSERT_TRUE(gui.manager->flush().ok());
    EXPECT_FALSE(gui.manager->verify_key(key.secret, KeyPermission::Inference).ok());
    auto stored = gui.store->load_api_key(key.key_id);
    ASSERT_TRUE(stored.ok());
    if (verb == "delete") {
      EXPECT_FALSE(stored->has_value());
      EXPECT_FALSE(gui.manager->get_key_clone(key.key_id));
    } else {
      ASSERT_TRUE(stored->has_value());
      EXPECT_EQ((*stored)->status, KeyStatus::Revoked);
      EXPECT_FALSE((*stored)->quota_max_requests);  // a change answered as failed never lands
      EXPECT_EQ((*stored)->usage_count, 1u);
    }
    auto listed = vesm({"api-key", "list", "-f", "json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    if (verb == "delete") {
      EXPECT_EQ(listed.out, "[]\n");
    } else {
      EXPECT_NE(listed.out.find("\"status\": \"revoked\""), std::string::npos) << listed.out;
    }
    gui.manager->shutdown();
  }
}

TEST(TwoProcesses, UsageCountedBeforeARotationElsewhereDoesNotLandOnTheResetCounters) {
  test::VesmHome home;
  FlakyDesktop gui(home.home() / ".local/share/com.norvix");
  const GeneratedKey key = desktop_key(*gui.manager);
  ASSERT_TRUE(gui.manager->verify_key(key.secret, KeyPermission::Inference).ok());
  ASSERT_TRUE(gui.manager->record_key_usage(key.key_id, 5, 6).ok());
  ASSERT_TRUE(gui.manager->flush().ok());
  // Counted and not yet saved when the command line rotates the key.
  ASSERT_TRUE(gui.manager->verify_key(key.secret, KeyPermission::Inference).ok());
  ASSERT_TRUE(gui.manager->record_key_usage(key.key_id, 7, 8).ok());

  auto rotated = vesm({"api-key", "rotate", key.key_id});
  ASSERT_EQ(rotated.exit_code, 0) << rotated.err;
  const std::string prefix = "新密钥: ";
  ASSERT_TRUE(rotated.out.starts_with(prefix)) << rotated.out;
  const std::string secret = rotated.out.substr(prefix.size(), rotated.out.find('\n') - prefix.size());

  ASSERT_TRUE(gui.manager->flush().ok());
  auto stored = gui.store->load_api_key(key.key_id);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->usage_count, 0u);
  EXPECT_EQ((*stored)->usage_input_tokens, 0u);
  EXPECT_EQ((*stored)->usage_output_tokens, 0u);

  // The desktop side follows the rotation: the old secret is gone, the new one counts afresh.
  EXPECT_FALSE(gui.manager->verify_key(key.secret, KeyPermission::Inference).ok());
  ASSERT_TRUE(gui.manager->verify_key(secret, KeyPermission::Inference).ok());
  ASSERT_TRUE(gui.manager->flush().ok());
  stored = gui.store->load_api_key(key.key_id);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->usage_count, 1u);
  EXPECT_EQ(gui.manager->get_key_clone(key.key_id)->usage_count, 1u);
  gui.manager->shutdown();
}

}  // namespace
}  // namespace norvix
