#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/run_tool.h"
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
  for (const fs::path& missing : {h / "Downloads/Norvix/models", h / "a-file", fs::path()}) {
    EXPECT_EQ(chooser_start_folder(missing), h) << missing;
  }
  home.env().set("HOME", (h / "gone").string());
  EXPECT_EQ(chooser_start_folder(h / "missing"), std::nullopt);
}

TEST(Paths, DownloadDirectoryFromUserDirsConfiguration) {
  if (!find_on_path("xdg-user-dir")) GTEST_SKIP() << "xdg-user-dir is not installed";
  test::TempHome home;
  const fs::path h = home.home();
  home.env().set("XDG_DOWNLOAD_DIR", std::nullopt);
  // Nothing configured: the tool answers the home itself, which means ~/Downloads.
  EXPECT_EQ(download_dir(), h / "Downloads");
  test::write_file(h / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  EXPECT_EQ(download_dir(), h / "Fetched");
  EXPECT_EQ(default_models_library(), h / "Fetched/Norvix/models");
}

TEST(Paths, ResourceDirectoryInstalledThenBuildCopyThenSource) {
  test::TempDir dir;
  const fs::path exe = dir / "prefix/bin/norvix";
  EXPECT_EQ(resource_dir_for(exe), fs::path(NORVIX_SOURCE_RESOURCES));
  fs::create_directories(dir / "prefix/bin/resources");
  EXPECT_EQ(resource_dir_for(exe), dir / "prefix/bin/resources");
  fs::create_directories(dir / "prefix/share/norvix");
  EXPECT_EQ(resource_dir_for(exe), dir / "prefix/share/norvix");
  EXPECT_TRUE(executable_path().has_value());
}

}  // namespace
}  // namespace norvix::platform
