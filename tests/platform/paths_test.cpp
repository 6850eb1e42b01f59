/*
 * Checks where data, logs, caches, models and resources are looked for, using temporary homes and
 * folders in place of the user's own. Tests arrange environment variables or files and then call
 * the path functions, which must see a change on their next call, so results cannot be cached. For
 * downloads the order of preference is the environment variable, then user-dirs.dirs, then a
 * default under the home.
 */
#include <gtest/gtest.h>
#include "test_locations.h"

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace norvix::platform {
namespace {

namespace fs = std::filesystem;

TEST(Paths, XdgVariablesUnderATemporaryHome) {
  test::TempHome home;
  const fs::path h = home.home();
  EXPECT_EQ(app_data_dir(), h / ".local/share/com.norvix");
  EXPECT_EQ(log_directory(), h / ".local/state/com.norvix");
  EXPECT_EQ(log_file_path(), h / ".local/state/com.norvix/norvix.log");
  EXPECT_EQ(cache_root(), h / ".cache/norvix");
  EXPECT_EQ(default_models_library(), h / "Downloads/Norvix/models");

  home.env()
      .set("XDG_DATA_HOME", (h / "d").string())
      .set("XDG_STATE_HOME", (h / "s").string())
      .set("XDG_CACHE_HOME", (h / "c").string())
      .set("XDG_DOWNLOAD_DIR", (h / "dl").string());
  EXPECT_EQ(app_data_dir(), h / "d/com.norvix");
  EXPECT_EQ(log_directory(), h / "s/com.norvix");
  EXPECT_EQ(cache_root(), h / "c/norvix");
  EXPECT_EQ(default_models_library(), h / "dl/Norvix/models");
  EXPECT_FALSE(fs::exists(h / "d")) << "resolving a path must not create it";
}

TEST(Paths, UnsetOrRelativeXdgVariablesFallBackToHome) {
  test::TempHome home;
  const fs::path h = home.home();
  // Relative, unset and empty values all count as not configured; accepting a relative one would
  // make the paths depend on the working directory.
  home.env()
      .set("XDG_DATA_HOME", "relative/data")
      .set("XDG_STATE_HOME", std::nullopt)
      .set("XDG_CACHE_HOME", "")
      .set("XDG_DOWNLOAD_DIR", "Downloads");
  EXPECT_EQ(app_data_dir(), h / ".local/share/com.norvix");
  EXPECT_EQ(resolve_app_data_dir(), h / ".local/share/com.norvix");
  EXPECT_EQ(log_directory(), h / ".local/state/com.norvix");
  EXPECT_EQ(cache_root(), h / ".cache/norvix");
}

TEST(Paths, FolderChooserOpensOnTheCurrentFolderElseHome) {
  test::TempHome home;
  const fs::path h = home.home();
  fs::create_directories(h / "library");
  test::write_file(h / "a-file", "x");
  EXPECT_EQ(chooser_start_folder(h / "library"), h / "library");
  // a-file exists but is a regular file, so a mere existence check would fail here.
  for (const fs::path& missing : {h / "Downloads/Norvix/models", h / "a-file", fs::path()}) {
    EXPECT_EQ(chooser_start_folder(missing), h) << missing;
  }
  // With the home gone too, no fallback is left, and the result is empty rather than a path that
  // doesn't exist.
  home.env().set("HOME", (h / "gone").string());
  EXPECT_EQ(chooser_start_folder(h / "missing"), std::nullopt);
}

// Without XDG_DOWNLOAD_DIR in the environment, the download folder comes from
// the user-dirs.dirs file of the configuration folder, read as written: only a
// leading $HOME is expanded, and the home itself means "not configured".
TEST(Paths, ModelsLibraryUnderTheDownloadFolderOfUserDirs) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // user-dirs.dirs; nullopt: no file
    std::string expected;             // the download folder, "~/" standing for the home
    const char* config_home = nullptr;  // XDG_CONFIG_HOME under the home; null: ~/.config
  };
  // The run of 71680 # characters is one valid comment line, so without a size limit the entry
  // after it would be found and give ~/Big.
  const std::string big_file = std::string(70 * 1024, '#') + "\nXDG_DOWNLOAD_DIR=\"$HOME/Big\"\n";
  // $HOMEDIR/x begins with the same letters as $HOME but names another variable; a bare prefix
  // match would wrongly expand it to the home followed by DIR/x.
  const Case cases[] = {
      {"absolute path", "XDG_DOWNLOAD_DIR=\"/srv/fetched\"\n", "/srv/fetched"},
      {"$HOME path among others",
       "# written by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n"
       "XDG_MUSIC_DIR=\"$HOME/Music\"",
       "~/Fetched"},
      {"commented line", "#XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", "~/Downloads"},
      {"missing line", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "~/Downloads"},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "~/Downloads"},
      {"home itself, with a slash", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "~/Downloads"},
      {"missing file", std::nullopt, "~/Downloads"},
      {"XDG_CONFIG_HOME set", "XDG_DOWNLOAD_DIR=\"$HOME/Elsewhere\"\n", "~/Elsewhere", "cfg"},
      {"the last line wins", "XDG_DOWNLOAD_DIR=\"$HOME/A\"\nXDG_DOWNLOAD_DIR=\"$HOME/B\"\n", "~/B"},
      {"escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", "~/My \"Files\""},
      {"nothing else expanded", "XDG_DOWNLOAD_DIR=\"$HOME/$USER/`id`\"\n", "~/$USER/`id`"},
      {"unquoted value", "XDG_DOWNLOAD_DIR=$HOME/Fetched\n", "~/Downloads"},
      {"relative value", "XDG_DOWNLOAD_DIR=\"Fetched\"\n", "~/Downloads"},
      {"other variable", "XDG_DOWNLOAD_DIR=\"$HOMEDIR/x\"\n", "~/Downloads"},
      {"file too large", big_file, "~/Downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    const fs::path h = home.home();
    // The environment outranks the file, so the variable must be absent for the file to be
    // consulted.
    home.env().set("XDG_DOWNLOAD_DIR", std::nullopt);
    fs::path config = h / ".config";
    if (c.config_home != nullptr) {
      config = h / c.config_home;
      home.env().set("XDG_CONFIG_HOME", config.string());
      // A decoy in the default place: ignoring XDG_CONFIG_HOME would yield NotThisOne.
      test::write_file(h / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/NotThisOne\"\n");
    }
    if (c.file) test::write_file(config / "user-dirs.dirs", *c.file);
    // The temporary home's path isn't known when the table is written, so ~/Fetched becomes h /
    // "Fetched" here, while /srv/fetched is used unchanged.
    const fs::path expected = c.expected.starts_with("~/") ? h / c.expected.substr(2) : fs::path(c.expected);
    EXPECT_EQ(default_models_library(), expected / "Norvix/models");
  }
  // The environment's XDG_DOWNLOAD_DIR comes first.
  test::TempHome home;
  test::write_file(home.home() / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  // No variable is set here, so this relies on TempHome supplying XDG_DOWNLOAD_DIR as the home's
  // Downloads; otherwise the file would yield Fetched.
  EXPECT_EQ(default_models_library(), home.home() / "Downloads/Norvix/models");
}

TEST(Paths, ResourceDirectoryInstalledThenBuildCopyThenSource) {
  test::TempDir dir;
  const fs::path exe = dir / "prefix/bin/norvix";
  // Candidates are added from least to most preferred, so each new folder must take over from the
  // one before. The executable itself is never created: only its path matters.
  EXPECT_EQ(resource_dir_for(exe), fs::path(NORVIX_SOURCE_RESOURCES));
  fs::create_directories(dir / "prefix/bin/resources");
  EXPECT_EQ(resource_dir_for(exe), dir / "prefix/bin/resources");
  fs::create_directories(dir / "prefix/share/norvix");
  EXPECT_EQ(resource_dir_for(exe), dir / "prefix/share/norvix");
  EXPECT_TRUE(executable_path().has_value());
}

}  // namespace
}  // namespace norvix::platform
