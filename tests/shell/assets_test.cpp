// The embedded front end: a fixture folder run through the same embedding tool
// as the real build (kFixtureAssets), and the real table.
#include <algorithm>
#include "test_locations.h"
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/log_setup.h"
#include "shell/asset_table.h"
#include "support/temp_dir.h"

namespace norvix::shell {
// Reads files through the asset functions and compares what comes back with the files on disk. The
// fixture tests list a folder themselves and hold the generated table, its compressed streams, its
// script hashes and its responses to that list. AssetLog sends the provider's debug lines to a log
// file, so a test can check which fallbacks were tried as well as what was served; requests come
// first and messages() last. Hand-made tables cover damaged and absent entries. The last tests ask
// serve_asset for the real front end and follow the paths its page refers to.
extern const AssetTable kFixtureAssets;
}

namespace norvix::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const fs::path kFixtureDist = NORVIX_FIXTURE_DIST;

// Drops the key's leading slash, because joining a path that starts with "/" would replace
// kFixtureDist instead of extending it. The key must therefore not be empty; "/index.html" reads
// index.html inside the folder.
std::string fixture_file(const std::string& key) { return test::read_file(kFixtureDist / key.substr(1)); }

TEST(FixtureAssets, EveryFileIsStoredUnderItsPathAndComesBackWhole) {
  std::vector<std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(kFixtureDist)) {
    // Builds the key a file should have: its path relative to the folder, with forward slashes and
    // one in front, so assets/app.css becomes "/assets/app.css".
    if (item.is_regular_file()) files.push_back("/" + item.path().lexically_relative(kFixtureDist).generic_string());
  }
  // Directory iteration has no fixed order, while ElementsAreArray compares position by position.
  // The table must thus list its keys in plain byte order, without gaps, extras or duplicates.
  std::ranges::sort(files);
  std::vector<std::string> keys;
  for (const auto& asset : kFixtureAssets.assets) keys.emplace_back(asset.key);
  EXPECT_THAT(keys, ElementsAreArray(files));

  for (const auto& key : files) {
    const EmbeddedAsset* asset = find_asset(kFixtureAssets, key);
    ASSERT_NE(asset, nullptr) << key;
    // Checks the stored stream by itself before the served response, so a failure shows whether
    // embedding or serving changed the bytes.
    EXPECT_EQ(decompress_asset(asset->brotli), fixture_file(key)) << key;
    const auto response = serve_asset_from(kFixtureAssets, key);
    EXPECT_EQ(response.status, 200) << key;
    EXPECT_EQ(response.body, fixture_file(key)) << key;
  }
}

TEST(FixtureAssets, LargeScriptCrossesSeveralBuffersBothWays) {
  const EmbeddedAsset* noise = find_asset(kFixtureAssets, "/assets/noise.js");
  ASSERT_NE(noise, nullptr);
  // Several 4 KiB input chunks and several 4 KiB output rounds.
  EXPECT_GT(noise->brotli.size(), 2u * 4096);
  const std::string original = fixture_file("/assets/noise.js");
  EXPECT_GT(original.size(), 3u * 4096);
  // The compressed file exceeds 8192 bytes and the original 12288, so equality here means no bytes
  // were lost or repeated where one buffer ends and the next begins.
  EXPECT_EQ(serve_asset_from(kFixtureAssets, "/assets/noise.js").body, original);
}

TEST(FixtureAssets, ContentTypeFollowsTheExtension) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/noise.js", "text/javascript"},
      {"/assets/app.css", "text/css"},
      {"/icon.svg", "image/svg+xml"},
      {"/notes.txt", "application/octet-stream"},
  };
  // The .txt case pins the answer for an extension without a type of its own here:
  // application/octet-stream, not a text type.
  for (const auto& c : cases) EXPECT_EQ(serve_asset_from(kFixtureAssets, c.path).mime_type, c.type) << c.path;
}

TEST(FixtureAssets, ScriptHashesAreTheSourceFormOfEachScriptsDigest) {
  std::vector<std::string> expected;
  // Listed in the order the table's hashes must have, since the comparison below is by position.
  // The digest is taken over the original file bytes, not the compressed stream, because a browser
  // hashes the script text it receives.
  for (const char* key : {"/assets/extra.js", "/assets/noise.js"}) {
    const std::string bytes = fixture_file(key);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    expected.push_back("'sha256-" + base64_encode({reinterpret_cast<const char*>(digest), sizeof digest}) + "'");
  }
  const std::vector<std::string> hashes(kFixtureAssets.script_hashes.begin(), kFixtureAssets.script_hashes.end());
  EXPECT_THAT(hashes, ElementsAreArray(expected));
  // 53 characters: the opening quote and "sha256-" make 8, the Base64 of a 32-byte digest makes 44
  // with its padding, and the closing quote makes 1.
  for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u) << h;
}

// Debug lines of the asset provider, captured in a log file.
class AssetLog : public ::testing::Test {
 protected:
  // The filter lets the provider's debug lines through and holds other targets to warnings and
  // above. Logging is installed before the test body runs, so the first request is already
  // captured.
  AssetLog() {
    log::LogOutput out;
    out.filter = *log::LogFilter::parse("warn,norvix::shell::assets=debug");
    out.console = nullptr;
    out.file = dir_ / "log";
    guard_ = std::move(*log::install_logging(std::move(out)));
  }
  std::vector<std::string> messages() {
    // Gives up the installed logging before the file is read. Call this once, after the requests
    // under test.
    guard_ = log::LogGuard();
    std::vector<std::string> lines;
    std::istringstream in(test::read_file(dir_ / "log"));
    for (std::string line; std::getline(in, line);) {
      const auto event = nlohmann::json::parse(line);
      // A warning from another target also passes the filter, and would fail here instead of being
      // mistaken for a fallback message.
      EXPECT_EQ(event["target"], "norvix::shell::assets");
      lines.push_back(event["fields"]["message"]);
    }
    return lines;
  }

  // Declared before guard_, so it is destroyed after it: the log file's folder still exists while
  // logging is shut down.
  test::TempDir dir_;
  log::LogGuard guard_;
};

// One request and its expected outcome. `logged` holds the messages in order and is empty when the
// path is answered without a fallback.
struct FallbackCase {
  const char* path;
  const char* served;  // the key whose file answers
  std::vector<std::string> logged;
};

// Readable, stable case names in test listings.
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.path; }

class AssetFallback : public AssetLog, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(AssetFallback, TriesHtmlThenIndexThenThePageShell) {
  const auto& c = GetParam();
  const auto response = serve_asset_from(kFixtureAssets, c.path);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, fixture_file(c.served));
  // Compares the whole list, so a skipped, repeated or reordered attempt fails even when the right
  // file is served in the end.
  EXPECT_EQ(messages(), c.logged);
}

// There is one message per fallback tried. "/guide" has no guide.html, so it logs that attempt and
// then guide/index.html, which answers; "/chat/session/42" misses both and logs a third for the
// page shell. "/" and "" reach the index without logging.
INSTANTIATE_TEST_SUITE_P(
    Paths, AssetFallback,
    ::testing::Values(
        FallbackCase{"/", "/index.html", {}},
        FallbackCase{"", "/index.html", {}},
        FallbackCase{"/about.html", "/about.html", {}},
        FallbackCase{"/about", "/about.html", {"Asset `/about` not found; fallback to /about.html"}},
        FallbackCase{"/guide",
                     "/guide/index.html",
                     {"Asset `/guide` not found; fallback to /guide.html",
                      "Asset `/guide` not found; fallback to /guide/index.html"}},
        FallbackCase{"/chat/session/42",
                     "/index.html",
                     {"Asset `/chat/session/42` not found; fallback to /chat/session/42.html",
                      "Asset `/chat/session/42` not found; fallback to /chat/session/42/index.html",
                      "Asset `/chat/session/42` not found; fallback to index.html"}}));

TEST_F(AssetLog, AMissingFileIsNotFoundRatherThanThePageShell) {
  // A script, style sheet or icon that is not there must not reach its
  // loader as HTML; only page routes (no extension) fall back.
  const char* missing[] = {"/assets/missing.css", "/ddev-icon.svg", "/assets/gone.js"};
  for (const char* path : missing) {
    const auto response = serve_asset_from(kFixtureAssets, path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_THAT(response.body, IsEmpty()) << path;
    EXPECT_NE(response.mime_type, "text/html") << path;
  }
  // The three requests share one log, so the messages follow the order of `missing`. One line each
  // also shows that no .html or index variant was tried.
  EXPECT_THAT(messages(), ElementsAre("Asset `/assets/missing.css` not found", "Asset `/ddev-icon.svg` not found",
                                      "Asset `/assets/gone.js` not found"));
}

TEST(FixtureAssets, PageShellGoesOutUnchangedWithoutAPolicyHeader) {
  const auto response = serve_asset_from(kFixtureAssets, "/");
  EXPECT_EQ(response.body, fixture_file("/index.html"));
  for (const auto& [name, value] : response.headers) {
    std::string lower = name;
    // Header names are case-insensitive, so they are lowered before comparing. The lambda takes
    // unsigned char because std::tolower is undefined for negative values.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(lower, "content-security-policy") << value;
  }
  EXPECT_EQ(response.body.find("nonce"), std::string::npos);
}

// Tables made by hand: the failures a generated table cannot show.
TEST(AssetTableFailures, MissingPageShellAndDamagedStreams) {
  const EmbeddedAsset* notes = find_asset(kFixtureAssets, "/notes.txt");
  ASSERT_NE(notes, nullptr);
  const std::string good(notes->brotli);
  const std::string with_tail = good + "x";
  // One byte short of a complete stream. It is used again below as a page shell that is found but
  // cannot be decoded. These strings own the bytes that the views in `streams` point to, so they
  // must outlive them.
  const std::string cut = good.substr(0, good.size() - 1);
  const struct {
    const char* name;
    std::string_view stream;
    bool decodes;
  } streams[] = {
      {"whole", good, true},
      {"bytes after the end", with_tail, false},
      {"cut short", cut, false},
      {"empty", "", false},
      {"not Brotli", "\xff\xff\xff\xff garbage", false},
  };
  for (const auto& s : streams) EXPECT_EQ(decompress_asset(s.stream).has_value(), s.decodes) << s.name;

  const std::int32_t one_slot[] = {0};
  const EmbeddedAsset damaged_shell[] = {{"/index.html", cut}};
  const AssetTable damaged{damaged_shell, one_slot, 0, {}};
  // A shell that is present but undecodable is a server error (500), whereas a table without any
  // shell answers 404 with an empty body, as the "/chat" request below shows.
  EXPECT_EQ(serve_asset_from(damaged, "/").status, 500);

  const EmbeddedAsset only_notes[] = {{"/notes.txt", good}};
  const AssetTable no_shell{only_notes, one_slot, 0, {}};
  EXPECT_EQ(serve_asset_from(no_shell, "/notes.txt").status, 200);
  const auto missing = serve_asset_from(no_shell, "/chat");
  EXPECT_EQ(missing.status, 404);
  EXPECT_THAT(missing.body, IsEmpty());
}

// Every `src="/…"` and `href="/…"` of a page.
std::vector<std::string> referenced_paths(const std::string& html) {
  std::vector<std::string> paths;
  // The pattern includes the opening quote and the slash, so relative links and full addresses
  // such as "https:…" are not collected.
  for (const std::string attribute : {"src=\"/", "href=\"/"}) {
    for (auto at = html.find(attribute); at != std::string::npos; at = html.find(attribute, at + 1)) {
      // Steps back onto the slash, which belongs to the path. In `src="/a.js"` the match is at 0
      // and 6 long, so start is 5, the closing quote is at 10, and the result is "/a.js".
      const auto start = at + attribute.size() - 1;
      paths.push_back(html.substr(start, html.find('"', start) - start));
    }
  }
  return paths;
}

TEST(EmbeddedFrontEnd, DeepLinkGetsThePageShellWhoseAssetsAreServedWithTheirTypes) {
  const auto shell = serve_asset("/");
  ASSERT_EQ(shell.status, 200);
  EXPECT_EQ(shell.mime_type, "text/html");
  EXPECT_NE(shell.body.find("<title>Norvix</title>"), std::string::npos);
  EXPECT_NE(shell.body.find("id=\"root\""), std::string::npos);
  // This path has no extension, so it is treated as a page route and must receive the same bytes
  // as "/".
  const auto deep = serve_asset("/settings/general");
  EXPECT_EQ(deep.status, 200);
  EXPECT_EQ(deep.mime_type, "text/html");
  EXPECT_EQ(deep.body, shell.body);

  const auto paths = referenced_paths(shell.body);
  std::size_t scripts = 0, styles = 0, icons = 0;
  for (const auto& path : paths) {
    const auto response = serve_asset(path);
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_FALSE(response.body.empty()) << path;
    // Status 200 alone would not prove the asset exists, since a path without an extension falls
    // back to the shell with 200 too.
    EXPECT_NE(response.body, shell.body) << path << " fell back to the page shell";
    if (path.ends_with(".js")) {
      EXPECT_EQ(response.mime_type, "text/javascript") << path;
      ++scripts;
    } else if (path.ends_with(".css")) {
      EXPECT_EQ(response.mime_type, "text/css") << path;
      ++styles;
    } else if (path.ends_with(".svg")) {
      EXPECT_EQ(response.mime_type, "image/svg+xml") << path;
      ++icons;
    }
  }
  // Without these minimums the loop would pass on a page where no references were found.
  EXPECT_GE(scripts, 1u);
  EXPECT_GE(styles, 1u);
  EXPECT_GE(icons, 1u);
  // One hash per script in the table, the page's included.
  std::size_t script_assets = 0;
  // Counts table keys rather than the page's references, because scripts that the page does not
  // name directly need a hash as well.
  for (const auto& asset : kEmbeddedAssets.assets) script_assets += asset.key.ends_with(".js") ? 1 : 0;
  EXPECT_EQ(kEmbeddedAssets.script_hashes.size(), script_assets);
}

TEST(EmbeddedFrontEnd, TheDevelopmentIconIsServedThoughNoPageRefersToIt) {
  const auto shell = serve_asset("/");
  EXPECT_EQ(shell.body.find("ddev-icon"), std::string::npos);
  const auto icon = serve_asset("/ddev-icon.svg");
  ASSERT_EQ(icon.status, 200);
  EXPECT_EQ(icon.mime_type, "image/svg+xml");
  // Together with the type check, this rules out the page shell having answered in the icon's
  // place.
  EXPECT_NE(icon.body, shell.body);
  EXPECT_TRUE(icon.body.starts_with("<svg ")) << icon.body;
  EXPECT_NE(icon.body.find(R"(width="32" height="32")"), std::string::npos) << icon.body;
  EXPECT_NE(icon.body.find("<title>D 开发</title>"), std::string::npos) << icon.body;
}

}  // namespace
}  // namespace norvix::shell
