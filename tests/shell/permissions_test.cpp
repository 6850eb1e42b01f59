// The command permission table: which keys a page may call, from where.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/permissions.h"

namespace norvix::shell {
namespace {

// The table and key tests all call from this origin, which the origin cases below also expect to
// be accepted, so a refusal there points at the key and not at the caller.
const CallOrigin kMainWindow{"main", "norvix://app/"};

// Filters by prefix and keeps table order, which the index comparison below depends on. The result
// holds views, not copies, so the key text must outlive it.
std::vector<std::string_view> app_commands() {
  std::vector<std::string_view> out;
  for (const auto key : allowed_command_keys()) {
    if (!key.starts_with("plugin:")) out.push_back(key);
  }
  return out;
}

TEST(PermissionTable, HoldsTheAppCommandsFirstThenTheShellOperations) {
  const auto keys = allowed_command_keys();
  // Exact counts: 134 application commands plus 96 shell operations. Adding or removing a key
  // means changing the totals and the fixed indices in this test together.
  EXPECT_EQ(keys.size(), 230u);
  // A set drops repeats, so one duplicated key would give 229 here against 230.
  EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()).size(), keys.size()) << "a key twice";
  const auto apps = app_commands();
  // An assertion that ends the test, because keys[133] below is in range only if at least 134 keys
  // exist.
  ASSERT_EQ(apps.size(), 134u);
  // A shell key at index 5, say, would push the application commands after it back by one, so
  // keys[5] would differ from apps[5].
  for (std::size_t i = 0; i < apps.size(); ++i) EXPECT_EQ(keys[i], apps[i]) << "shell key before app command " << i;
  EXPECT_EQ(keys.front(), "greet");
  EXPECT_EQ(keys[133], "delete_chat_session");
  for (std::size_t i = 134; i < keys.size(); ++i) {
    const auto bar = keys[i].find('|');
    // "plugin:" is 7 characters long, so a bar at index 7 would mean an empty plugin name;
    // "plugin:app|version" has its bar at 10. The last condition requires text after the bar.
    EXPECT_TRUE(keys[i].starts_with("plugin:") && bar != std::string_view::npos && bar > 7 && bar + 1 < keys[i].size())
        << keys[i];
  }
}

TEST(PermissionTable, EveryAllowedKeyIsCallableFromTheMainWindow) {
  for (const auto key : allowed_command_keys()) EXPECT_EQ(check_permission(key, kMainWindow), std::nullopt) << key;
}

struct KeyCase {
  const char* key;
  bool allowed;
};

// Readable, stable case names in test listings.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.key; }

class PermissionKeys : public ::testing::TestWithParam<KeyCase> {};

// An empty optional means allowed; otherwise the string is the refusal text, which must contain
// the key. For the empty key that search matches at position 0, so only the refusal itself is
// tested.
TEST_P(PermissionKeys, AllowedOrRefusedWithTheKeyNamed) {
  const auto& c = GetParam();
  const auto refusal = check_permission(c.key, kMainWindow);
  EXPECT_EQ(!refusal.has_value(), c.allowed) << c.key;
  if (refusal) {
    EXPECT_NE(refusal->find(c.key), std::string::npos) << *refusal;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PermissionKeys,
    ::testing::Values(
        // The settings page's recovery commands.
        KeyCase{"get_inference_recovery_status", true}, KeyCase{"recover_inference_soft_user", true},
        KeyCase{"recover_inference_hard_user", true},
        // Held by two permissions: still one plain allow.
        KeyCase{"set_mlx_ipc_prefs", true}, KeyCase{"save_app_ui_settings", true},
        // The theme switch and the drag regions.
        KeyCase{"plugin:window|set_background_color", true},
        KeyCase{"plugin:webview|set_webview_background_color", true}, KeyCase{"plugin:app|set_app_theme", true},
        KeyCase{"plugin:window|start_dragging", true}, KeyCase{"plugin:app|version", true},
        KeyCase{"plugin:event|listen", true}, KeyCase{"plugin:shell|open", true},
        KeyCase{"plugin:dialog|open", true},
        // Outside the default sets.
        KeyCase{"plugin:window|set_title", false}, KeyCase{"plugin:window|close", false},
        KeyCase{"plugin:app|app_hide", false}, KeyCase{"plugin:window|create", false},
        KeyCase{"plugin:webview|create_webview_window", false},
        // Misspelt or malformed names never reach the dispatcher.
        KeyCase{"load_modle", false}, KeyCase{"Load_model", false}, KeyCase{"load_model ", false},
        KeyCase{"", false}, KeyCase{"plugin:", false}, KeyCase{"plugin:window|", false},
        KeyCase{"window|start_dragging", false}, KeyCase{"plugin:window|start_dragging|x", false},
        KeyCase{"start_dragging", false}));

struct OriginCase {
  const char* window_label;
  const char* page_url;
  bool allowed;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OriginCase.
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.window_label << " " << c.page_url; }

class PermissionOrigins : public ::testing::TestWithParam<OriginCase> {};

TEST_P(PermissionOrigins, OnlyTheEmbeddedPagesMayCall) {
  const auto& c = GetParam();
  const CallOrigin origin{c.window_label, c.page_url};
  // Application commands and a shell operation, so the origin rule is checked for both kinds of
  // key. Each must be in the table, or the allowed origins would fail too.
  for (const char* key : {"greet", "start_openai_local_server", "plugin:window|start_dragging"}) {
    const auto refusal = check_permission(key, origin);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << key << " from " << c.page_url;
    if (refusal) {
      EXPECT_NE(refusal->find(key), std::string::npos) << *refusal;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Origins, PermissionOrigins,
    ::testing::Values(OriginCase{"main", "norvix://app/", true}, OriginCase{"main", "norvix://app/chat?x=1#top", true},
                      OriginCase{"main", "norvix://app", true}, OriginCase{"other", "norvix://app/index.html", true},
                      OriginCase{"", "norvix://app/", true},
                      // Remote origins, and look-alikes of the app scheme.
                      OriginCase{"main", "https://example.com/", false},
                      OriginCase{"main", "http://127.0.0.1:1420/", false},
                      OriginCase{"main", "file:///tmp/index.html", false},
                      OriginCase{"main", "about:blank", false}, OriginCase{"main", "", false},
                      OriginCase{"main", "norvix://app.example.com/", false},
                      OriginCase{"main", "norvix://evil/app/", false},
                      OriginCase{"main", "norvix://user@app/", false},
                      OriginCase{"main", "norvix://app:8080/", false},
                      OriginCase{"main", "norvix:app/", false}, OriginCase{"main", "norvix:///app/", false},
                      OriginCase{"main", "https://app/", false}));

TEST(LocalPage, SchemeAndHostCompareWithoutCase) {
  EXPECT_TRUE(is_local_page("NORVIX://APP/chat"));
  // The space falls inside the host part, so the host is not exactly "app".
  EXPECT_FALSE(is_local_page("norvix://app /"));
}

}  // namespace
}  // namespace norvix::shell
