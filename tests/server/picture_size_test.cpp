// The picture check's size against the workers' decoder (Pillow from the
// test venv), on small pictures of the five formats and thousands of their
// mutants (tests/support/mutate_pictures.py): whatever the decoder opens, the
// check either refuses or states a size at least as large in both directions.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "server/picture_size.h"
#include "support/mlx_fixture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

std::string shown(const std::optional<PictureSize>& size) {
  return size ? std::to_string(size->width) + "x" + std::to_string(size->height) : "refused";
}

TEST(PictureSizeTest, NeverSmallerThanTheDecoderOnMutatedPictures) {
  test::TempDir dir;
  const auto script = (test::fake_workers_dir() / "mutate_pictures.py").string();
  const auto run = test::run_program(test::test_python(), {test::test_python(), script, dir.path().string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  std::vector<std::string> smaller;
  std::map<std::string, int> checked_mutants;  // per picture: mutants both the decoder and the check read
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const auto entry = nlohmann::json::parse(line);
    const std::string file = entry["file"];
    const auto ours = picture_size(test::read_file(dir.path() / file));
    const auto& decoded = entry["size"];
    const std::string theirs = decoded.is_null() ? "refused" : decoded[0].dump() + "x" + decoded[1].dump();
    if (entry["expect"] == "exact") {
      EXPECT_EQ(shown(ours), theirs) << file;
    } else if (entry["expect"] == "refused") {
      EXPECT_FALSE(ours) << file << ": its headers disagree, yet the check reads " << shown(ours);
    }
    if (decoded.is_null() || !ours) continue;
    if (entry["expect"].is_null()) ++checked_mutants[entry["format"]];
    if (ours->width < decoded[0].get<std::uint32_t>() || ours->height < decoded[1].get<std::uint32_t>()) {
      smaller.push_back(file + ": decoder " + theirs + ", check " + shown(ours));
    }
  }
  std::string listed;
  for (std::size_t i = 0; i < smaller.size() && i < 20; ++i) listed += "\n  " + smaller[i];
  EXPECT_TRUE(smaller.empty()) << smaller.size() << " pictures measured smaller than the decoder allocates:" << listed;
  // The comparison means something only where both sides read mutants of every picture.
  for (const char* format : {"png", "apng", "jpeg", "jpeg-progressive", "gif", "gif-animated", "gif-small-screen",
                             "webp-lossy", "webp-lossless", "webp-animated", "bmp", "bmp-palette", "bmp-top-down"}) {
    EXPECT_GT(checked_mutants[format], 0) << format;
  }
}

}  // namespace
}  // namespace norvix
