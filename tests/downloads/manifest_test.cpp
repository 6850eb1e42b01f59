#include "downloads/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "download_test_util.h"
#include "downloads/partial_file.h"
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

  // The same file asked for again, whole on disk, is finished in the same
  // step (a kill before its seal unseals nothing), a cut one starts
  // unfinished in place; an unfinished entry stays though its file is not on
  // disk (its download may not have started), and so does a finished one
  // whose file was deleted since: it reads as missing, never as whole.
  TempDir tmp;
  write_file(tmp / "q4.gguf", std::string(100, 'x'));
  write_file(download_manifest_path(tmp.path()), old_sealed);
  ASSERT_TRUE(write_download_manifest(tmp.path(), {{"q8.gguf", 500}}).ok());
  ASSERT_TRUE(write_download_manifest(tmp.path(), {{"q4.gguf", 100, true}}).ok());
  EXPECT_EQ(manifest(tmp).artifacts, (Artifacts{{"q4.gguf", 100, true}, {"q8.gguf", 500, false}}));
  EXPECT_FALSE(check_downloaded_model(tmp / "q4.gguf").has_value());
  write_file(tmp / "q4.gguf", std::string(60, 'x'));
  ASSERT_TRUE(write_download_manifest(tmp.path(), {{"q4.gguf", 100, true}}).ok());
  EXPECT_EQ(manifest(tmp).artifacts, (Artifacts{{"q4.gguf", 100, false}, {"q8.gguf", 500, false}}));
  write_file(tmp / "q4.gguf", std::string(100, 'x'));
  ASSERT_TRUE(seal_download_manifest(tmp.path(), {{"q4.gguf", 100}}).ok());
  fs::remove(tmp / "q4.gguf");
  ASSERT_TRUE(write_download_manifest(tmp.path(), {{"q5.gguf", 300}}).ok());
  EXPECT_EQ(manifest(tmp).artifacts,
            (Artifacts{{"q4.gguf", 100, true}, {"q8.gguf", 500, false}, {"q5.gguf", 300, false}}));
  EXPECT_TRUE(check_downloaded_model(tmp / "q4.gguf").has_value());
}

// One step of downloads into a folder: a plan recording its files, their
// bytes arriving in full, its seal, a deletion by hand, or a record put in
// place as another program wrote it.
struct FolderStep {
  enum { Write, Fetch, Seal, Delete, Record } kind;
  std::vector<ManifestArtifact> files;
  std::string record = {};
};

void run_steps(const TempDir& tmp, const std::vector<FolderStep>& steps) {
  for (const FolderStep& s : steps) {
    switch (s.kind) {
      case FolderStep::Write:
        ASSERT_TRUE(write_download_manifest(tmp.path(), s.files).ok());
        break;
      case FolderStep::Fetch:
        for (const auto& f : s.files) write_file(tmp / f.name, std::string(f.expected_bytes, 'x'));
        break;
      case FolderStep::Seal:
        ASSERT_TRUE(seal_download_manifest(tmp.path(), s.files).ok());
        break;
      case FolderStep::Delete:
        for (const auto& f : s.files) fs::remove(tmp / f.name);
        break;
      case FolderStep::Record:
        write_file(download_manifest_path(tmp.path()), s.record);
        break;
    }
  }
}

TEST(DownloadManifest, SplitFileNamesAnnounceTheirParts) {
  using Parts = std::optional<std::vector<std::string>>;
  const std::pair<const char*, Parts> cases[] = {
      {"big-Q4_K_M-00002-of-00003.gguf",
       Parts{{"big-Q4_K_M-00001-of-00003.gguf", "big-Q4_K_M-00002-of-00003.gguf", "big-Q4_K_M-00003-of-00003.gguf"}}},
      {"m-1-OF-2.GGUF", Parts{{"m-1-OF-2.GGUF", "m-2-OF-2.GGUF"}}},
      {"m-00004-of-00003.gguf", std::nullopt},
      {"m-00000-of-00003.gguf", std::nullopt},
      {"m-x-of-00003.gguf", std::nullopt},
      {"m-00001-of-00002.safetensors", std::nullopt},
      {"model-Q8_0.gguf", std::nullopt},
  };
  for (const auto& [name, parts] : cases) EXPECT_EQ(split_gguf_parts(name), parts) << name;
  EXPECT_EQ(manifest_artifact_key("big-00003-of-00003.gguf"), "big-*-of-00003.gguf");
  EXPECT_EQ(manifest_artifact_key("model-Q8_0.gguf"), "model-Q8_0.gguf");
  EXPECT_EQ(manifest_artifact_key("config.json"), "");
}

// A record entry belongs to one artifact: the artifact's next plan replaces
// all of its entries, and no other artifact's. A file is offered exactly when
// it is whole: a split file with every part its name announces.
TEST(DownloadManifest, ANextPlanReplacesItsArtifactWhole) {
  using Artifacts = std::vector<ManifestArtifact>;
  const Artifacts split{{"big-00001-of-00003.gguf", 64}, {"big-00002-of-00003.gguf", 64}, {"big-00003-of-00003.gguf", 64}};
  const Artifacts q8{{"q8.gguf", 72}};
  const Artifacts revision_a{{"config.json", 10}, {"model.safetensors", 90}, {"extra-00001.safetensors", 500}};
  const Artifacts revision_b{{"config.json", 12}, {"model.safetensors", 90}};
  using Step = FolderStep;
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, bool>> loadable;  // "." is the folder
  };
  const Case cases[] = {
      {"a part deleted by hand, then another quantization",
       {{Step::Write, split}, {Step::Fetch, split}, {Step::Seal, split}, {Step::Delete, {split[1]}},
        {Step::Write, q8}, {Step::Fetch, q8}, {Step::Seal, q8}},
       {{split[0].name, false}, {split[2].name, false}, {"q8.gguf", true}}},
      {"the record names one part, the others lie beside it",
       {{Step::Fetch, split}, {Step::Write, {split[0]}}, {Step::Seal, {split[0]}}},
       {{split[0].name, false}, {split[1].name, false}}},
      {"a split file planned again after a part was cut",
       {{Step::Write, split}, {Step::Fetch, split}, {Step::Seal, split}, {Step::Fetch, {{split[2].name, 10}}},
        {Step::Write, split}, {Step::Fetch, {split[2]}}, {Step::Seal, split}},
       {{split[0].name, true}, {split[2].name, true}}},
      {"an abandoned revision's file, then the next revision",
       {{Step::Write, revision_a}, {Step::Fetch, {revision_a[0], revision_a[1]}}, {Step::Write, revision_b},
        {Step::Fetch, revision_b}, {Step::Seal, revision_b}},
       {{".", true}}},
      {"the next revision still downloading",
       {{Step::Write, revision_a}, {Step::Fetch, revision_a}, {Step::Seal, revision_a}, {Step::Write, revision_b}},
       {{".", false}}},
      {"the replaced revision's transfer ending after the next plan",
       {{Step::Write, revision_a}, {Step::Write, revision_b}, {Step::Fetch, revision_a}, {Step::Seal, revision_a},
        {Step::Fetch, revision_b}, {Step::Seal, revision_b}},
       {{".", false}}},
      {"a lone file asked for beside a finished bundle, still downloading",
       {{Step::Write, revision_b}, {Step::Fetch, revision_b}, {Step::Seal, revision_b},
        {Step::Write, {{"extra-notes.txt", 5}}}},
       {{".", true}}},
      {"a weight file no record names beside the bundle",
       {{Step::Write, revision_b}, {Step::Fetch, revision_b}, {Step::Seal, revision_b},
        {Step::Fetch, {{"model-old.safetensors", 50}}}},
       {{".", false}}},
      {"the bundle downloaded again over an unnamed weight file",
       {{Step::Write, revision_b}, {Step::Fetch, revision_b}, {Step::Seal, revision_b},
        {Step::Fetch, {{"model-old.safetensors", 50}}}, {Step::Write, revision_b}, {Step::Seal, revision_b}},
       {{".", true}}},
      {"a folder no record owned keeps its own weight file, which blocks the bundle",
       {{Step::Fetch, {{"model-old.safetensors", 50}}}, {Step::Write, revision_b}, {Step::Fetch, revision_b},
        {Step::Seal, revision_b}},
       {{".", false}}},
      {"a GGUF file beside a bundle keeps its own record",
       {{Step::Write, q8}, {Step::Fetch, q8}, {Step::Seal, q8}, {Step::Write, revision_a}},
       {{"q8.gguf", true}, {".", false}}},
      {"a record another program wrote, sealed, naming no part",
       {{Step::Fetch, split},
        {Step::Record, {}, R"({"version": 1, "completed": true, "artifacts": []})"},
        {Step::Delete, {split[1]}}},
       {{split[0].name, false}, {split[2].name, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(run_steps(tmp, c.steps));
    for (const auto& [name, loadable] : c.loadable) {
      const auto fault = check_downloaded_model(name == "." ? tmp.path() : tmp / name);
      EXPECT_EQ(!fault.has_value(), loadable) << name << ": " << fault.value_or("");
    }
  }
}

// A new plan of the bundle removes the files the old plan named and the
// loader files no entry names, and nothing else: a symbolic link goes as a
// link (its target stays), a path through a linked subfolder is not
// followed, a folder stays, a file another transfer is writing stays, a file
// asked for by name under a record that did not mark it lone stays, and a
// plan of a GGUF file touches no file of the bundle.
TEST(DownloadManifest, ANewBundlePlanRemovesOnlyItsOwnLeftovers) {
  TempDir tmp;
  TempDir outside;
  const fs::path dir = tmp / "org__m";
  write_file(outside / "mine.safetensors", "keep");
  write_file(outside / "sub" / "model-00002-of-00002.safetensors", "keep");
  write_file(dir / "config.json", "{}");
  write_file(dir / "model-00001-of-00002.safetensors", std::string(40, 'x'));
  write_file(dir / ".model-00001-of-00002.safetensors.norvix-validator", "etag\n\"a\"\n");
  write_file(dir / "busy.safetensors", "written by another transfer");
  write_file(dir / "README.md", "notes");
  write_file(dir / "q8.gguf", std::string(72, 'x'));
  fs::create_symlink(outside / "mine.safetensors", dir / "linked.safetensors");
  fs::create_directory_symlink(outside / "sub", dir / "sub");
  fs::create_directory(dir / "dir.safetensors");
  write_file(download_manifest_path(dir),
             R"({"version": 1, "completed": false, "artifacts": [)"
             R"({"name": "config.json", "expected_bytes": 2, "completed": true},)"
             R"({"name": "model-00001-of-00002.safetensors", "expected_bytes": 90, "completed": false},)"
             R"({"name": "sub/model-00002-of-00002.safetensors", "expected_bytes": 90, "completed": false},)"
             R"({"name": "q8.gguf", "expected_bytes": 72, "completed": true},)"
             R"({"name": "README.md", "expected_bytes": 5, "completed": true}]})");
  PartialFileLock busy;
  ASSERT_TRUE(busy.try_lock(dir / "busy.safetensors").value_or(false));

  ASSERT_TRUE(write_download_manifest(dir, {{"q4.gguf", 100}}).ok());
  EXPECT_TRUE(fs::exists(dir / "model-00001-of-00002.safetensors"));
  EXPECT_TRUE(fs::is_symlink(dir / "linked.safetensors"));

  ASSERT_TRUE(write_download_manifest(dir, {{"config.json", 2}, {"model.safetensors", 90}}).ok());
  EXPECT_FALSE(fs::exists(dir / "model-00001-of-00002.safetensors"));
  EXPECT_FALSE(fs::exists(dir / ".model-00001-of-00002.safetensors.norvix-validator"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "linked.safetensors")));
  EXPECT_EQ(read_file(outside / "mine.safetensors"), "keep");
  EXPECT_EQ(read_file(outside / "sub" / "model-00002-of-00002.safetensors"), "keep");
  EXPECT_TRUE(fs::is_directory(dir / "dir.safetensors"));
  EXPECT_TRUE(fs::exists(dir / "busy.safetensors"));
  EXPECT_EQ(read_file(dir / "README.md"), "notes");
  EXPECT_EQ(read_file(dir / "config.json"), "{}");
  EXPECT_TRUE(fs::exists(dir / "q8.gguf"));
}

// A record an earlier version wrote (no per-file flags, each download replaced
// it whole) is judged by the rule it was written under: the folder's files
// load once it is sealed with every file it names whole. Converting it keeps
// every file it vouched for, and a file it held back loads once the rest of
// the record has finished, as the earlier version's seal would have let it.
TEST(DownloadManifest, AnEarlierVersionsRecordLoadsWhatItLoaded) {
  const std::string sealed_q8 =
      R"({"version": 1, "completed": true, "artifacts": [{"name": "q8.gguf", "expected_bytes": 500}]})";
  const std::string unsealed_q8 =
      R"({"version": 1, "completed": false, "artifacts": [{"name": "q8.gguf", "expected_bytes": 500}]})";
  struct Case {
    const char* what;
    std::string record;
    std::size_t q8_on_disk;
    bool loadable_before;  // q4 under the earlier record
  };
  const Case cases[] = {
      {"sealed, its file whole", sealed_q8, 500, true},
      {"unsealed, its file still downloading", unsealed_q8, 200, false},
      {"sealed, its file cut since", sealed_q8, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    write_file(tmp / "q4.gguf", std::string(100, 'x'));
    write_file(tmp / "q8.gguf", std::string(c.q8_on_disk, 'x'));
    write_file(download_manifest_path(tmp.path()), c.record);
    EXPECT_EQ(!check_downloaded_model(tmp / "q4.gguf").has_value(), c.loadable_before);
    EXPECT_EQ(!check_downloaded_model(tmp / "q8.gguf").has_value(), c.loadable_before);

    // This version downloads q8 again (or another file) into the folder.
    ASSERT_TRUE(write_download_manifest(tmp.path(), {{"q8.gguf", 500}}).ok());
    EXPECT_EQ(!check_downloaded_model(tmp / "q4.gguf").has_value(), c.loadable_before);
    write_file(tmp / "q8.gguf", std::string(500, 'x'));
    ASSERT_TRUE(seal_download_manifest(tmp.path(), {{"q8.gguf", 500}}).ok());
    EXPECT_FALSE(check_downloaded_model(tmp / "q4.gguf").has_value());
    EXPECT_FALSE(check_downloaded_model(tmp / "q8.gguf").has_value());
    // The file taken over is judged by its size from then on.
    write_file(tmp / "q4.gguf", std::string(60, 'x'));
    EXPECT_TRUE(check_downloaded_model(tmp / "q4.gguf").has_value());
  }

  // A file whose transfer was interrupted (its validator beside it) is never
  // taken over as finished: not under the earlier record, not after the first
  // write converts it, not when the rest of the record has finished.
  TempDir tmp;
  write_file(tmp / "q4.gguf", std::string(30, 'x'));
  write_file(tmp / ".q4.gguf.norvix-validator", "etag\n\"v1\"\n");
  write_file(tmp / "q8.gguf", std::string(500, 'x'));
  write_file(download_manifest_path(tmp.path()), sealed_q8);
  EXPECT_TRUE(check_downloaded_model(tmp / "q4.gguf").has_value());
  EXPECT_FALSE(check_downloaded_model(tmp / "q8.gguf").has_value());
  ASSERT_TRUE(write_download_manifest(tmp.path(), {{"q5.gguf", 300}}).ok());
  write_file(tmp / "q5.gguf", std::string(300, 'x'));
  ASSERT_TRUE(seal_download_manifest(tmp.path(), {{"q5.gguf", 300}}).ok());
  EXPECT_TRUE(check_downloaded_model(tmp / "q4.gguf").has_value());
  EXPECT_FALSE(check_downloaded_model(tmp / "q8.gguf").has_value());
}

// Two processes record, write and seal files in one folder at once: every
// entry of both is kept and sealed.
TEST(DownloadManifest, TwoProcessesKeepEachOthersRecords) {
  TempDir tmp;
  constexpr int kEach = 50;
  const pid_t a = test::spawn_tool("folder_writer", {"record", tmp.path().string(), "a", std::to_string(kEach)});
  const pid_t b = test::spawn_tool("folder_writer", {"record", tmp.path().string(), "b", std::to_string(kEach)});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_TRUE(test::exited_cleanly(a));
  EXPECT_TRUE(test::exited_cleanly(b));
  const auto m = parse_download_manifest(read_file(download_manifest_path(tmp.path())));
  ASSERT_TRUE(m.ok()) << m.error();
  std::set<std::string> sealed;
  for (const auto& entry : m->artifacts) {
    if (artifact_completed(*m, entry)) sealed.insert(entry.name);
  }
  std::set<std::string> want;
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < kEach; ++i) want.insert(std::string(prefix) + "-" + std::to_string(i) + ".gguf");
  }
  EXPECT_EQ(sealed, want);
  EXPECT_EQ(m->artifacts.size(), want.size());
  EXPECT_TRUE(m->completed);
}

// Two tasks of one folder interleaved: task A records its files, task B
// records, fetches and seals its own, and A's files arrive only afterwards.
// Each file is then judged by its own download (as a load or the library
// would), and the folder as a whole by every file it still expects.
TEST(DownloadManifest, InterleavedTasksOfOneFolderKeepEachOthersRecord) {
  using Artifacts = std::vector<ManifestArtifact>;
  using Step = FolderStep;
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
       {{"a-1.gguf", true}, {"a-2.gguf", true}, {"b.gguf", false}},
       false},  // the record still names the deleted file
      {"a deleted file downloaded again across another task's record",
       {{Step::Write, b}, {Step::Fetch, b}, {Step::Seal, b}, {Step::Delete, b}, {Step::Write, a}, {Step::Fetch, b},
        {Step::Seal, b}},
       {{"b.gguf", true}, {"a-1.gguf", false}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(run_steps(tmp, c.steps));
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
