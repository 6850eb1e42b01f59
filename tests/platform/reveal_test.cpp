// Reveal in the file manager, against fake gdbus / dbus-send / xdg-open tools
// that record the arguments they were given.
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/reveal.h"
#include "support/temp_dir.h"

namespace norvix::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder of fake tools and a target file; a test picks the tools that
// exist and their exit codes, calls reveal_in_finder, then reads back what each tool received.
class Reveal : public ::testing::Test {
 protected:
  Reveal() {
    fs::create_directories(bin_);
    // The fakes come first and so hide real tools of the same name; the system folders stay
    // because the scripts need mv.
    env_.set("PATH", bin_.string() + ":/usr/bin:/bin").set("NORVIX_FAKE_DIR", dir_.path().string());
    // Spaces, commas, quotes and brackets are characters that URI escaping or the D-Bus tools'
    // argument syntax must cope with.
    target_ = dir_ / "a b,'c\"" / "f[1].txt";
    test::write_file(target_, "x");
  }
  // A fake tool that records its arguments, one a line, then exits with `code`.
  void fake(const std::string& name, int code) {
    const fs::path script = bin_ / name;
    // Writing to .tmp and renaming means a reader finds either no .args file or a complete one.
    test::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$NORVIX_FAKE_DIR/" +
                                 name + ".tmp\"\nmv \"$NORVIX_FAKE_DIR/" + name + ".tmp\" \"$NORVIX_FAKE_DIR/" +
                                 name + ".args\"\nexit " + std::to_string(code) + "\n");
    ::chmod(script.c_str(), 0755);
  }
  std::optional<std::vector<std::string>> args_of(const std::string& name) {
    const fs::path file = dir_ / (name + ".args");
    // No value means the tool left no record, which differs from an empty list, a run without
    // arguments.
    if (!fs::exists(file)) return std::nullopt;
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Only the target's own names are escaped by hand, so the temporary folder's path must contain
  // nothing that needs escaping.
  std::string uri() const { return "file://" + dir_.path().string() + "/a%20b%2C%27c%22/f%5B1%5D.txt"; }

  test::TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  fs::path bin_ = dir_ / "bin";
  test::ScopedEnv env_;
  fs::path target_;
};

TEST_F(Reveal, MissingPathIsAnError) {
  const auto r = reveal_in_finder(dir_ / "nope");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "路径不存在");
}

TEST_F(Reveal, AsksTheFileManagerOverDbusWithAnEscapedUri) {
  fake("gdbus", 0);
  fake("dbus-send", 0);
  fake("xdg-open", 0);
  ASSERT_TRUE(reveal_in_finder(target_).ok());
  EXPECT_EQ(args_of("gdbus"), (std::vector<std::string>{
                                  "call", "--session", "--timeout", "5", "--dest", "org.freedesktop.FileManager1",
                                  "--object-path", "/org/freedesktop/FileManager1", "--method",
                                  "org.freedesktop.FileManager1.ShowItems", "['" + uri() + "']", "''"}));
  EXPECT_FALSE(args_of("dbus-send"));
  EXPECT_FALSE(args_of("xdg-open"));
}

TEST_F(Reveal, FallsBackToDbusSendThenToOpeningTheParentFolder) {
  fake("gdbus", 1);
  fake("dbus-send", 0);
  fake("xdg-open", 0);
  ASSERT_TRUE(reveal_in_finder(target_).ok());
  const auto sent = args_of("dbus-send");
  ASSERT_TRUE(sent);
  // dbus-send splits array values at commas, so the %2C keeps this one path a single element.
  EXPECT_EQ(sent->at(sent->size() - 2), "array:string:" + uri());

  fake("dbus-send", 1);
  ASSERT_TRUE(reveal_in_finder(target_).ok());
  // gdbus still fails from above, so the chain reaches xdg-open, which gets a plain folder path
  // instead of a URI.
  EXPECT_EQ(args_of("xdg-open"), (std::vector<std::string>{target_.parent_path().string()}));

  // An opener that fails is reported, not taken for success.
  fake("xdg-open", 4);
  const auto failed = reveal_in_finder(target_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "xdg-open: exit status 4");
}

TEST_F(Reveal, NoToolAtAllIsAnError) {
  // Dropping the system folders leaves only bin_, which is empty in this test, so even an
  // installed xdg-open can't be found.
  env_.set("PATH", bin_.string());
  const auto r = reveal_in_finder(target_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("xdg-open"), std::string::npos);
}

}  // namespace
}  // namespace norvix::platform
