#include "downloads/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/model_prechecks.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(DownloadManifest, SerializesInTheFixedLayout) {
  DownloadManifest m;
  m.artifacts = {{"model-q4.gguf", 123}, {"config.json", 0}};
  EXPECT_EQ(serialize_download_manifest(m),
            "{\n"
            "  \"version\": 1,\n"
            "  \"completed\": false,\n"
            "  \"artifacts\": [\n"
            "    {\n"
            "      \"name\": \"model-q4.gguf\",\n"
            "      \"expected_bytes\": 123\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"config.json\",\n"
            "      \"expected_bytes\": 0\n"
            "    }\n"
            "  ]\n"
            "}");
  // A file's own flag follows its size; a manifest without them is written without them.
  m.artifacts = {{"model-q4.gguf", 123, true}};
  EXPECT_EQ(serialize_download_manifest(m),
            "{\n  \"version\": 1,\n  \"completed\": false,\n  \"artifacts\": [\n    {\n      \"name\": "
            "\"model-q4.gguf\",\n      \"expected_bytes\": 123,\n      \"completed\": true\n    }\n  ]\n}");
  EXPECT_EQ(serialize_download_manifest(DownloadManifest{}),
            "{\n  \"version\": 1,\n  \"completed\": false,\n  \"artifacts\": []\n}");
}

TEST(DownloadManifest, ParsesObjectAndArrayForms) {
  DownloadManifest want{1, true, {{"a.gguf", 5}, {"sub/b.json", 0}}};
  EXPECT_EQ(parse_download_manifest(serialize_download_manifest(want)).value(), want);
  EXPECT_EQ(parse_download_manifest(R"([1, true, [["a.gguf", 5], {"name": "sub/b.json", "expected_bytes": 0}]])")
                .value(),
            want);
  auto extra = parse_download_manifest(
      R"({"version": 1, "note": {"x": 1}, "completed": false, "artifacts": [{"name": "a", "expected_bytes": 1, "sha": "z"}]})");
  ASSERT_TRUE(extra.ok()) << extra.error();
  EXPECT_EQ(extra->artifacts.at(0), (ManifestArtifact{"a", 1}));

  // Per-file flags, and the flag of a file that has none: the document's.
  auto flagged = parse_download_manifest(
      R"({"version": 1, "completed": true, "artifacts": [{"name": "a", "expected_bytes": 1, "completed": false},
          {"name": "b", "expected_bytes": 2}]})");
  ASSERT_TRUE(flagged.ok()) << flagged.error();
  EXPECT_EQ(flagged->artifacts, (std::vector<ManifestArtifact>{{"a", 1, false}, {"b", 2}}));
  EXPECT_FALSE(artifact_completed(*flagged, flagged->artifacts[0]));
  EXPECT_TRUE(artifact_completed(*flagged, flagged->artifacts[1]));
}

TEST(DownloadManifest, RefusesDamagedDocuments) {
  struct Case {
    const char* doc;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"version": 1, "completed": false})", "artifacts"},
      {R"({"version": 1, "completed": true, "artifacts": [{"name": "a.gguf"}]})", "expected_bytes"},
      {R"({"version": 1, "completed": true, "completed": false, "artifacts": []})", "duplicate key `completed`"},
      {R"({"version": 1, "completed": true, "artifacts": [{"name": "a", "name": "b", "expected_bytes": 1}]})",
       "duplicate key `name`"},
      {R"({"version": 1, "completed": true, "artifacts": [{"name": "../x", "expected_bytes": 1}]})", "../x"},
      {R"({"version": 1, "completed": true, "artifacts": [{"name": "/etc/passwd", "expected_bytes": 1}]})", "/etc"},
      {R"({"version": 1, "completed": true, "artifacts": [{"name": "a//b", "expected_bytes": 1}]})", "a//b"},
      {R"({"version": 1, "completed": true, "artifacts": [{"name": "./a", "expected_bytes": 1}]})", "./a"},
      {R"({"version": 1, "completed": true, "artifacts": [{"name": "", "expected_bytes": 1}]})", "artifact name"},
      {R"({"version": -1, "completed": true, "artifacts": []})", "version"},
      {R"({"version": 4294967296, "completed": true, "artifacts": []})", "version"},
      {R"({"version": 1, "completed": true, "artifacts": [{"name": "a", "expected_bytes": 1.5}]})", "expected_bytes"},
      {R"({"version": 1, "completed": "yes", "artifacts": []})", "completed"},
      {R"({"version": 1, "completed": true, "artifacts": [{"name": "a", "expected_bytes": 1, "completed": 1}]})",
       "completed"},
      {R"([1, true, [], 4])", "invalid length"},
      {R"([1, true])", "artifacts"},
      {R"({"version": 1, "completed": true, "artifacts": []} trailing)", "syntax error"},
      {"", "syntax error"},
      {"42", "object or an array"},
  };
  for (const auto& c : cases) {
    auto r = parse_download_manifest(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.doc << " -> " << r.error();
  }
}

TEST(DownloadManifest, WriteCreatesFoldersWithAnUnsealedManifest) {
  TempDir tmp;
  fs::path dir = tmp / "models/org__repo";
  ASSERT_TRUE(write_download_manifest(dir, {{"w.gguf", 0}, {"c.json", 10}}).ok());
  auto written = parse_download_manifest(read_file(download_manifest_path(dir))).value();
  EXPECT_FALSE(written.completed);
  EXPECT_EQ(written.version, 1u);
  EXPECT_EQ(written.artifacts, (std::vector<ManifestArtifact>{{"w.gguf", 0, false}, {"c.json", 10, false}}));
  // Only the manifest itself is left: no temporary files.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(DownloadManifest, SealsEachArtifactWhoseSizeIsKnownAndExact) {
  using Artifacts = std::vector<ManifestArtifact>;
  struct Case {
    const char* what;
    Artifacts written;
    std::vector<std::pair<std::string, std::size_t>> on_disk;
    Artifacts delivered;
    bool sealed;  // every artifact
    Artifacts after;
  };
  const Case cases[] = {
      {"every size known and exact", {{"w.gguf", 777}, {"c.json", 10}}, {{"w.gguf", 777}, {"c.json", 10}}, {},
       true, {{"w.gguf", 777, true}, {"c.json", 10, true}}},
      {"the completed task fills its own unknown size", {{"w.gguf", 0}, {"c.json", 10}},
       {{"w.gguf", 777}, {"c.json", 10}}, {{"w.gguf", 777}}, true, {{"w.gguf", 777, true}, {"c.json", 10, true}}},
      {"a sibling of unknown size is not filled from the disk", {{"a.gguf", 0}, {"b.gguf", 0}},
       {{"a.gguf", 500}, {"b.gguf", 123}}, {{"a.gguf", 500}}, false, {{"a.gguf", 500, true}, {"b.gguf", 0, false}}},
      {"a known size the disk disagrees with", {{"w.gguf", 0}, {"c.json", 10}}, {{"w.gguf", 777}, {"c.json", 3}},
       {{"w.gguf", 777}}, false, {{"w.gguf", 777, true}, {"c.json", 10, false}}},
      {"a known file missing", {{"w.gguf", 777}, {"gone.bin", 5}}, {{"w.gguf", 777}}, {}, false,
       {{"w.gguf", 777, true}, {"gone.bin", 5, false}}},
      {"a delivered size does not replace a known one", {{"w.gguf", 700}}, {{"w.gguf", 777}}, {{"w.gguf", 777}},
       false, {{"w.gguf", 700, false}}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    ASSERT_TRUE(write_download_manifest(tmp.path(), c.written).ok()) << c.what;
    for (const auto& [name, size] : c.on_disk) write_file(tmp / name, std::string(size, 'x'));
    ASSERT_TRUE(seal_download_manifest(tmp.path(), c.delivered).ok()) << c.what;
    auto m = parse_download_manifest(read_file(download_manifest_path(tmp.path()))).value();
    EXPECT_EQ(m.completed, c.sealed) << c.what;
    EXPECT_EQ(m.artifacts, c.after) << c.what;
  }
}

// One folder, several downloads: a new download adds its file to the record
// and keeps the others' state; an entry whose file is gone is dropped; a
// record written before files had their own flag keeps what it vouched for.
TEST(DownloadManifest, ANewDownloadMergesIntoTheFoldersRecord) {
  using Artifacts = std::vector<ManifestArtifact>;
  const auto manifest = [](const TempDir& tmp) {
    return parse_download_manifest(read_file(download_manifest_path(tmp.path()))).value();
  };
  struct Case {
    const char* what;
    std::string before;  // the manifest on disk; empty: written by the first download below
    Artifacts after;
  };
  const std::string old_sealed =
      R"({"version": 1, "completed": true, "artifacts": [{"name": "q4.gguf", "expected_bytes": 100}]})";
  const std::string old_unsealed =
      R"({"version": 1, "completed": false, "artifacts": [{"name": "q4.gguf", "expected_bytes": 100}]})";
  const Case cases[] = {
      {"written and sealed here", "", {{"q4.gguf", 100, true}, {"q8.gguf", 500, false}}},
      {"an earlier version's sealed record", old_sealed, {{"q4.gguf", 100, true}, {"q8.gguf", 500, false}}},
      {"an earlier version's unfinished record", old_unsealed, {{"q4.gguf", 100, false}, {"q8.gguf", 500, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    write_file(tmp / "q4.gguf", std::string(100, 'x'));
    if (c.before.empty()) {
      ASSERT_TRUE(write_download_manifest(tmp.path(), {{"q4.gguf", 100}}).ok());
      ASSERT_TRUE(seal_download_manifest(tmp.path(), {{"q4.gguf", 100}}).ok());
    } else {
      write_file(download_manifest_path(tmp.path()), c.before);
    }
    ASSERT_TRUE(write_download_manifest(tmp.path(), {{"q8.gguf", 500}}).ok());
    write_file(tmp / "q8.gguf", std::string(200, 'x'));  // cancelled part-way
    EXPECT_EQ(manifest(tmp).artifacts, c.after);
    EXPECT_FALSE(manifest(tmp).completed);
    // Another seal of the folder leaves the short file unfinished.
    ASSERT_TRUE(seal_download_manifest(tmp.path(), {{"q4.gguf", 100}}).ok());
    EXPECT_EQ(manifest(tmp).artifacts.at(1), (ManifestArtifact{"q8.gguf", 500, false}));
  }

  // The same file asked for again starts unfinished in place; an unfinished
  // entry stays though its file is not on disk (its download may not have
  // started); a finished file deleted since leaves the record at the next download.
  TempDir tmp;
  write_file(tmp / "q4.gguf", std::string(100, 'x'));
  write_file(download_manifest_path(tmp.path()), old_sealed);
  ASSERT_TRUE(write_download_manifest(tmp.path(), {{"q8.gguf", 500}}).ok());
  ASSERT_TRUE(write_download_manifest(tmp.path(), {{"q4.gguf", 100}}).ok());
  EXPECT_EQ(manifest(tmp).artifacts, (Artifacts{{"q4.gguf", 100, false}, {"q8.gguf", 500, false}}));
  ASSERT_TRUE(seal_download_manifest(tmp.path(), {{"q4.gguf", 100}}).ok());
  fs::remove(tmp / "q4.gguf");
  ASSERT_TRUE(write_download_manifest(tmp.path(), {{"q5.gguf", 300}}).ok());
  EXPECT_EQ(manifest(tmp).artifacts, (Artifacts{{"q8.gguf", 500, false}, {"q5.gguf", 300, false}}));
}

// Two tasks of one folder interleaved: task A records its files, task B
// records, fetches and seals its own, and A's files arrive only afterwards.
// Each file is then judged by its own download (as a load or the library
// would), and the folder as a whole by every file it still expects.
TEST(DownloadManifest, InterleavedTasksOfOneFolderKeepEachOthersRecord) {
  using Artifacts = std::vector<ManifestArtifact>;
  struct Step {
    enum { Write, Fetch, Seal, Delete } kind;
    Artifacts files;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, bool>> loadable;
    bool folder_complete;
  };
  const Artifacts a{{"a-1.gguf", 100}, {"a-2.gguf", 50}};
  const Artifacts b{{"b.gguf", 30}};
  const Case cases[] = {
      {"A queued while B finishes, then A finishes",
       {{Step::Write, a}, {Step::Write, b}, {Step::Fetch, b}, {Step::Seal, b}, {Step::Fetch, a}, {Step::Seal, a}},
       {{"a-1.gguf", true}, {"a-2.gguf", true}, {"b.gguf", true}},
       true},
      {"A still queued when B has finished",
       {{Step::Write, a}, {Step::Write, b}, {Step::Fetch, b}, {Step::Seal, b}},
       {{"b.gguf", true}},
       false},
      {"a finished file deleted by the user, then another download",
       {{Step::Write, b}, {Step::Fetch, b}, {Step::Seal, b}, {Step::Delete, b}, {Step::Write, a}, {Step::Fetch, a},
        {Step::Seal, a}},
       {{"a-1.gguf", true}, {"a-2.gguf", true}},
       true},
      {"a deleted file downloaded again across another task's record",
       {{Step::Write, b}, {Step::Fetch, b}, {Step::Seal, b}, {Step::Delete, b}, {Step::Write, a}, {Step::Fetch, b},
        {Step::Seal, b}},
       {{"b.gguf", true}, {"a-1.gguf", false}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::Write:
          ASSERT_TRUE(write_download_manifest(tmp.path(), s.files).ok());
          break;
        case Step::Fetch:
          for (const auto& f : s.files) write_file(tmp / f.name, std::string(f.expected_bytes, 'x'));
          break;
        case Step::Seal:
          ASSERT_TRUE(seal_download_manifest(tmp.path(), s.files).ok());
          break;
        case Step::Delete:
          for (const auto& f : s.files) fs::remove(tmp / f.name);
          break;
      }
    }
    for (const auto& [name, loadable] : c.loadable) {
      EXPECT_EQ(!check_downloaded_model(tmp / name).has_value(), loadable) << name;
    }
    EXPECT_EQ(!check_download_manifest(tmp.path()).has_value(), c.folder_complete);
  }
}

TEST(DownloadManifest, ASealedManifestStaysSealed) {
  TempDir tmp;
  write_file(tmp / "w.gguf", std::string(777, 'x'));
  ASSERT_TRUE(write_download_manifest(tmp.path(), {{"w.gguf", 777}}).ok());
  ASSERT_TRUE(seal_download_manifest(tmp.path()).ok());
  write_file(tmp / "w.gguf", std::string(3, 'x'));
  ASSERT_TRUE(seal_download_manifest(tmp.path()).ok());
  EXPECT_TRUE(parse_download_manifest(read_file(download_manifest_path(tmp.path()))).value().completed);
}

TEST(DownloadManifest, SealWithoutManifestSucceedsAndDamagedManifestFails) {
  TempDir tmp;
  EXPECT_TRUE(seal_download_manifest(tmp.path()).ok());
  EXPECT_FALSE(fs::exists(download_manifest_path(tmp.path())));

  write_file(download_manifest_path(tmp.path()), R"({"version": 1, "completed": false, "artif)");
  auto r = seal_download_manifest(tmp.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(read_file(download_manifest_path(tmp.path())), R"({"version": 1, "completed": false, "artif)");
}

TEST(DownloadCompleteness, ExactWhenTheSizeIsKnown) {
  struct Case {
    std::uint64_t present, expected;
    bool complete;
  };
  const Case cases[] = {
      {2000000000, 2000000000, true},
      {2000000000 - 300000, 2000000000, false},  // short by less than any tolerance still fails
      {2000000001, 2000000000, false},           // longer than the server's file is not complete
      {1, 0, true},                              // no known size: any non-empty file
      {0, 0, false},
      {0, 10, false},
  };
  for (const auto& c : cases) {
    auto r = is_download_complete(c.present, c.expected);
    EXPECT_EQ(r.complete, c.complete) << c.present << " / " << c.expected;
    EXPECT_EQ(r.present, c.present);
  }
}

TEST(GgufChecks, ExtensionAnyCaseAndMagicBytes) {
  EXPECT_TRUE(is_gguf_path("m/model.gguf"));
  EXPECT_TRUE(is_gguf_path("model.GGUF"));
  EXPECT_TRUE(is_gguf_path("model.GgUf"));
  EXPECT_FALSE(is_gguf_path("model.gguf.part"));
  EXPECT_FALSE(is_gguf_path("gguf"));
  EXPECT_FALSE(is_gguf_path(".gguf"));

  TempDir tmp;
  write_file(tmp / "ok.gguf", std::string("GGUF") + std::string(40, '\0'));
  write_file(tmp / "bad.gguf", std::string("GGML") + std::string(40, '\0'));
  write_file(tmp / "short.gguf", "GGU");
  EXPECT_TRUE(check_gguf_magic(tmp / "ok.gguf"));
  EXPECT_FALSE(check_gguf_magic(tmp / "bad.gguf"));
  EXPECT_FALSE(check_gguf_magic(tmp / "short.gguf"));
  EXPECT_FALSE(check_gguf_magic(tmp / "missing.gguf"));
}

}  // namespace
}  // namespace norvix
