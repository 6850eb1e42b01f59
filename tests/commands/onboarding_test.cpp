// The onboarding commands on a real store in a temporary home: the stored
// flag and root, the process-wide root cell, and the folders refused.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_states.h"
#include "commands/dispatch_harness.h"
#include "commands/onboarding.h"
#include "platform/paths.h"
#include "storage/models_library.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::CommandStates;
using test::DispatchHarness;

// Puts the process-wide root back as it was.
class RootGuard {
 public:
  ~RootGuard() { replace_models_library_root(root_); }

 private:
  // Read when the guard is constructed, so the guard has to be declared before the test changes
  // the root. The tests declare it after the fixture, so it is destroyed first and puts the root
  // back before the fixture goes.
  fs::path root_ = models_library_root();
};

TEST(OnboardingTest, WireFormsThroughTheDispatcher) {
  CommandStates fixture;
  RootGuard guard;
  DispatchHarness harness(fixture.states);
  const std::string fallback = platform::default_models_library().string();
  // The root cell is shared by the whole process and may hold what an earlier test left, so the
  // reset gives the state compared below a known start.
  ASSERT_EQ(harness.call("reset_models_library_root_to_default").value, nullptr);
  EXPECT_EQ(harness.call("get_onboarding_state").value.dump(),
            json({{"onboardingCompleted", false},
                  {"modelsLibraryRoot", fallback},
                  {"defaultModelsLibraryRoot", fallback},
                  {"usingCustomRoot", false}})
                .dump());
  EXPECT_TRUE(fs::is_directory(fallback));

  // Neither library nor sub exists yet. The command creates the folder and stores its resolved
  // form, home/library; canonical() below throws on a missing path, so it also proves that the
  // folder is there.
  const fs::path chosen = fixture.home.home() / "library" / "sub" / "..";
  const auto set = harness.call("set_models_library_root_path", {{"path", chosen.string()}});
  ASSERT_TRUE(set.ok) << set.value;
  EXPECT_EQ(set.value, nullptr);
  EXPECT_EQ(harness.call("set_onboarding_completed", {{"done", true}}).value, nullptr);
  const json state = harness.call("get_onboarding_state").value;
  EXPECT_EQ(state["onboardingCompleted"], true);
  EXPECT_EQ(state["usingCustomRoot"], true);
  EXPECT_EQ(state["modelsLibraryRoot"], fs::canonical(fixture.home.home() / "library").string());
  EXPECT_EQ(state["defaultModelsLibraryRoot"], fallback);
  EXPECT_EQ(models_library_root(), fs::canonical(fixture.home.home() / "library"));

  const auto empty = harness.call("set_models_library_root_path", {{"path", ""}});
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.value, "路径不能为空");
  EXPECT_EQ(harness.call("set_onboarding_completed", {{"done", false}}).value, nullptr);
  EXPECT_EQ(harness.call("get_onboarding_state").value["onboardingCompleted"], false);
}

// A refused folder stores nothing and leaves the current root alone.
TEST(OnboardingTest, FoldersThatCannotBeTheLibrary) {
  CommandStates fixture;
  RootGuard guard;
  AppStore& store = *fixture.states->store;
  // The refusals quote the resolved path, so the home is resolved here as well, in case the
  // temporary folder is reached through a link.
  const fs::path home = fs::canonical(fixture.home.home());
  test::write_file(home / "notes.txt", "x");
  fs::create_directory_symlink(home, home / "home-link");
  const std::string broad = "该目录不能作为模型库，请选择或新建一个专用文件夹: ";
  struct Case {
    std::string name;
    std::string path;
    std::string error_prefix;
  };
  // The home is refused however it is spelled: the detour through Downloads/.. and the link both
  // resolve to it, and the message names the home instead of the path given.
  const std::vector<Case> cases = {
      {"empty", "", "路径不能为空"},
      {"a regular file", (home / "notes.txt").string(), "无法创建或访问目录: "},
      {"the file system root", "/", broad + "/"},
      {"the home directory", home.string(), broad + home.string()},
      {"the home directory by a detour", (home / "Downloads" / "..").string(), broad + home.string()},
      {"a link to the home directory", (home / "home-link").string(), broad + home.string()},
  };
  // Starting from the default root makes usingCustomRoot false, so a refused folder that was
  // stored after all would show in the loop.
  ASSERT_TRUE(reset_models_library_root_to_default(store).ok());
  const fs::path before = models_library_root();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = set_models_library_root_path(store, c.path);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with(c.error_prefix)) << refused.error();
    EXPECT_EQ(models_library_root(), before);
    EXPECT_FALSE(onboarding_state(store)["usingCustomRoot"].get<bool>());
  }
  // A folder inside the home is accepted; the refusal covers the home itself.
  EXPECT_TRUE(set_models_library_root_path(store, (home / "models").string()).ok());
  EXPECT_EQ(models_library_root(), home / "models");
}

// The default library follows the download folder of user-dirs.dirs: a
// "$HOME/..." value is a folder inside the home, and a value that would leave
// the home or holds a control character counts as no line at all.
TEST(OnboardingTest, DefaultLibraryFromTheUserDirsDownloadFolder) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  const fs::path home = fixture.home.home();
  // With the variable unset, a value from the session running the test cannot influence the
  // answer.
  fixture.home.env().set("XDG_DOWNLOAD_DIR", std::nullopt);
  struct Case {
    std::string value;  // between the quotes
    fs::path download;
  };
  using namespace std::string_literals;
  // "$HOME//etc" must stay inside the home, though joining a path with "/etc" would replace it.
  // "$HOME/a/../../etc" climbs one level above the home, so Downloads is used instead. The s
  // suffix keeps the bytes after the NUL, where a plain literal would end the string. An absolute
  // path outside the home is taken as it stands.
  const std::vector<Case> cases = {
      {"$HOME/Fetched", home / "Fetched"},
      {"$HOME//etc", home / "etc"},
      {"$HOME/./a//b/", home / "a/b"},
      {"$HOME/../../etc", home / "Downloads"},
      {"$HOME/a/../../etc", home / "Downloads"},
      {"$HOME/Fetched\0/x"s, home / "Downloads"},
      {"$HOME/Fe\x01tched", home / "Downloads"},
      {"$HOME/Fe\ttched", home / "Downloads"},
      {"/srv/fetched", "/srv/fetched"},
  };
  for (const Case& c : cases) {
    // The line names `Earlier` first: a refused later line leaves it standing.
    for (const bool earlier : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(c.value) + (earlier ? " after a usable line" : ""));
      const std::string line = "XDG_DOWNLOAD_DIR=\"" + c.value + "\"\n";
      test::write_file(home / ".config/user-dirs.dirs", (earlier ? "XDG_DOWNLOAD_DIR=\"$HOME/Earlier\"\n" : "") + line);
      // The last usable line wins: Fetched replaces Earlier, while "$HOME/../../etc" leaves
      // Earlier in force. Downloads marks a refused value here, so no accepted row may use it as
      // its folder.
      const fs::path expected = earlier && c.download == home / "Downloads" ? home / "Earlier" : c.download;
      const auto state = harness.call("get_onboarding_state");
      ASSERT_TRUE(state.ok) << state.value;
      EXPECT_EQ(state.value["defaultModelsLibraryRoot"], (expected / "Norvix/models").string());
    }
  }
}

TEST(OnboardingTest, AFailedWriteChangesNoCell) {
  CommandStates fixture;
  RootGuard guard;
  AppStore& store = *fixture.states->store;
  const fs::path first = fs::canonical(fixture.home.home()) / "first";
  ASSERT_TRUE(set_models_library_root_path(store, first.string()).ok());
  // From here on SQLite aborts each UPDATE of the preferences with this text, while reads go on
  // working. The first root had to be stored before that, as it is the one that must survive.
  exec_sql(store,
           "CREATE TRIGGER refuse_preferences BEFORE UPDATE ON app_preferences "
           "BEGIN SELECT RAISE(ABORT, 'preferences refused'); END");
  const auto set = set_models_library_root_path(store, (fixture.home.home() / "second").string());
  ASSERT_FALSE(set.ok());
  EXPECT_NE(set.error().find("preferences refused"), std::string::npos) << set.error();
  const auto reset = reset_models_library_root_to_default(store);
  ASSERT_FALSE(reset.ok());
  EXPECT_NE(reset.error().find("preferences refused"), std::string::npos) << reset.error();
  EXPECT_FALSE(set_onboarding_completed(store, true).ok());
  // The cell still holds the first root, so both commands must write the store before they change
  // the cell; the other order would leave the process on a root that the store does not have.
  EXPECT_EQ(models_library_root(), first);
  const json state = onboarding_state(store);
  EXPECT_EQ(state["modelsLibraryRoot"], first.string());
  EXPECT_EQ(state["usingCustomRoot"], true);
  EXPECT_EQ(state["onboardingCompleted"], false);
}

}  // namespace
}  // namespace norvix::commands
