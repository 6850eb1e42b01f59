// What the loader reads is one whole artifact: every kind of artifact a
// repository folder holds (an MLX bundle whose repository moves to a revision
// with other weight file names, a bundle beside a lone file asked for by name,
// two GGUF quantizations, a split GGUF file) left in every way (completed,
// cancelled, killed between the plan and the seal, under an earlier version's
// record, a file cut by hand with and without its validator), planned through
// the real planning against the fixture Hub. Every model the library lists is
// offered for loading exactly when the files its loader reads (a GGUF file
// with all its parts; every weight and configuration file of an MLX folder)
// are those of the artifact at the Hub's revision, each whole; the cache page
// counts each file as the library judges it; and downloading again (a split
// file asked for by its last part) makes every model loadable.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "cache/cache_layers.h"
#include "download_test_util.h"
#include "downloads/control.h"
#include "downloads/manifest.h"
#include "downloads/partial_file.h"
#include "engine/local_model_scan.h"
#include "planning/download_planning.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using test::eventually;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t kStallAt = 20000;
using Sizes = std::map<std::string, std::uint64_t>;

struct Kind {
  const char* what;
  const char* repo;
  const char* subject;       // the file asked for ("" for the bundle)
  const char* again;         // the file asked for when downloading again
  const char* sibling;       // the other artifact, downloaded first (nullptr: none)
  const char* cut;           // the subject's file a fault cuts or stalls
  Sizes earlier;             // the Hub's files at the first revision (empty: one revision)
  Sizes files;               // the Hub's files at the revision downloaded last
  std::vector<std::string> subject_files;
  std::vector<std::string> earlier_record;  // what an earlier version's record names
};

const Sizes kRevisionB = {{"config.json", 300}, {"model.safetensors", 64 * KiB}, {"tokenizer.json", 200}};

const Kind kKinds[] = {
    {"an MLX bundle across revisions", "org/mlx-moves", "", "", nullptr, "model.safetensors",
     {{"config.json", 300}, {"model-old.safetensors", 48 * KiB}, {"tokenizer.json", 200}},
     kRevisionB,
     {"config.json", "model.safetensors", "tokenizer.json"},
     {"config.json", "model.safetensors", "tokenizer.json"}},
    {"a bundle beside a lone file", "org/mlx-notes", "extra-notes.txt", "extra-notes.txt", "", "extra-notes.txt", {},
     {{"config.json", 300}, {"model.safetensors", 64 * KiB}, {"tokenizer.json", 200}, {"extra-notes.txt", 48 * KiB}},
     {"extra-notes.txt"},
     {"config.json", "model.safetensors", "tokenizer.json"}},
    {"two quantizations", "org/quants-GGUF", "m-Q4_K_M.gguf", "m-Q4_K_M.gguf", "m-Q8_0.gguf", "m-Q4_K_M.gguf", {},
     {{"m-Q4_K_M.gguf", 96 * KiB}, {"m-Q8_0.gguf", 72 * KiB}},
     {"m-Q4_K_M.gguf"},
     {"m-Q8_0.gguf"}},
    {"a split file", "org/parts-GGUF", "s-Q4_K_M-00001-of-00003.gguf", "s-Q4_K_M-00003-of-00003.gguf", "s-Q8_0.gguf",
     "s-Q4_K_M-00002-of-00003.gguf", {},
     {{"s-Q4_K_M-00001-of-00003.gguf", 40 * KiB},
      {"s-Q4_K_M-00002-of-00003.gguf", 40 * KiB},
      {"s-Q4_K_M-00003-of-00003.gguf", 40 * KiB},
      {"s-Q8_0.gguf", 72 * KiB}},
     {"s-Q4_K_M-00001-of-00003.gguf", "s-Q4_K_M-00002-of-00003.gguf", "s-Q4_K_M-00003-of-00003.gguf"},
     {"s-Q8_0.gguf"}},
};

enum class State { Completed, Cancelled, KilledBeforeSeal, EarlierRecord, CutWithValidator, CutWithoutValidator };
const std::pair<State, const char*> kStates[] = {
    {State::Completed, "completed"},
    {State::Cancelled, "cancelled"},
    {State::KilledBeforeSeal, "a repeat download killed between plan and seal"},
    {State::EarlierRecord, "an earlier version's record"},
    {State::CutWithValidator, "a file cut, its validator beside it"},
    {State::CutWithoutValidator, "a file cut by hand"},
};

nlohmann::json listing(const Sizes& sizes) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& [name, size] : sizes) {
    files.push_back({{"path", name}, {"size", size}, {"gguf", name.ends_with(".gguf")}});
  }
  return files;
}

// The files a loader of the folder reads: its weights and its JSON files.
bool read_by_loader(const std::string& name) {
  return name != kDownloadManifestFileName && (name.ends_with(".safetensors") || name.ends_with(".json"));
}

class LoadableFolderTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new test::DownloadFixture(test::DownloadFixture::Hub{}); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }
  static inline test::DownloadFixture* hub_ = nullptr;
};

class Cell {
 public:
  Cell(test::DownloadFixture& hub, const Kind& kind)
      : hub_(hub), kind_(kind), dir_(root_.path() / (std::string(kind.repo).replace(3, 1, "__"))) {}
  ~Cell() { state_.shutdown(); }

  void revision(const Sizes& files, const char* sha) {
    hub_.add_repo({{"id", kind_.repo}, {"sha", sha}, {"files", listing(files)}});
  }
  std::vector<std::string> plan(const char* file) {
    DownloadRequest r{kind_.repo, {}, {}, {}, {}, {}, {}};
    if (*file) r.artifact_filename = file;
    auto ids = create_download_task(state_, hub_.hub_endpoints(), root_.path(), r);
    EXPECT_TRUE(ids.ok()) << ids.error().to_string();
    return ids.ok() ? *ids : std::vector<std::string>{};
  }
  std::string start(const char* file) {
    const auto ids = plan(file);
    if (ids.empty()) return "";
    EXPECT_TRUE(start_download(state_, ids.front()).ok());
    return ids.front();
  }
  void download(const char* file) {
    const std::string id = start(file);
    ASSERT_TRUE(state_.wait_idle(std::chrono::seconds(60)));
    ASSERT_EQ(state_.find_task(id)->status, DownloadStatus::Completed) << file;
  }
  void cut(bool validator) {
    const fs::path file = dir_ / kind_.cut;
    fs::resize_file(file, kind_.files.at(kind_.cut) / 2);
    if (validator) test::write_file(partial_validator_path(file), "etag\n\"cut\"\n");
  }
  void write_earlier_record() {
    nlohmann::json artifacts = nlohmann::json::array();
    for (const auto& f : kind_.earlier_record) artifacts.push_back({{"name", f}, {"expected_bytes", kind_.files.at(f)}});
    test::write_file(download_manifest_path(dir_),
                     nlohmann::json{{"version", 1}, {"completed", true}, {"artifacts", artifacts}}.dump());
  }

  // What the loader of a listed model reads is the artifact's files at the
  // Hub's revision, each whole.
  bool whole(const fs::path& path) const {
    std::set<std::string> read;
    const fs::path dir = fs::is_directory(path) ? path : path.parent_path();
    if (fs::is_directory(path)) {
      for (const auto& e : fs::directory_iterator(path)) {
        if (read_by_loader(e.path().filename().string())) read.insert(e.path().filename().string());
      }
      std::set<std::string> wanted;
      for (const auto& [name, size] : kind_.files) {
        if (read_by_loader(name)) wanted.insert(name);
      }
      if (read != wanted) return false;
    } else {
      const auto parts = split_gguf_parts(path.filename().string()).value_or(std::vector{path.filename().string()});
      read.insert(parts.begin(), parts.end());
    }
    return std::all_of(read.begin(), read.end(),
                       [&](const std::string& f) { return file_size_or_zero(dir / f) == kind_.files.at(f); });
  }

  void expect_offered_exactly_when_whole(const std::string& when, bool all_whole = false) {
    SCOPED_TRACE(when);
    std::map<std::string, bool> offered;  // by file name, "" for the folder
    bool listed = false;
    for (const ModelMetadata& m : scan_local_model_dirs(ModelLibrary{root_.path()})) {
      const fs::path path(*m.local_path);
      listed = true;
      EXPECT_EQ(m.file_valid, whole(path)) << path << ": " << m.file_validation_error.value_or("");
      if (all_whole) {
        EXPECT_TRUE(m.file_valid) << path << ": " << m.file_validation_error.value_or("");
      }
      offered[fs::is_directory(path) ? "" : path.filename().string()] = m.file_valid;
    }
    EXPECT_TRUE(listed);
    // The cache page: each file of the folder as the library judges it (a
    // lone file by its own download).
    std::uint64_t sound = 0, suspect = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name == kDownloadManifestFileName || name.ends_with(".norvix-lock") || name.ends_with(".norvix-validator")) {
        continue;
      }
      if (name == "extra-notes.txt") {
        const bool done = file_size_or_zero(entry.path()) == kind_.files.at(name) &&
                          !fs::exists(partial_validator_path(entry.path()));
        (done ? sound : suspect) += 1;
        continue;
      }
      const auto verdict = offered.find(is_gguf_path(entry.path()) ? name : "");
      ASSERT_NE(verdict, offered.end()) << name;
      (verdict->second ? sound : suspect) += 1;
    }
    auto stats = get_cache_stats(CacheLayerDirs{elsewhere_.path() / "hub", root_.path(), elsewhere_.path() / "app"},
                                 wall_clock_ms());
    ASSERT_TRUE(stats.ok()) << stats.error().to_string();
    EXPECT_EQ((*stats)[1].hits, sound);
    EXPECT_EQ((*stats)[1].misses, suspect);
  }

  test::DownloadFixture& hub_;
  const Kind& kind_;
  test::TempDir root_;
  test::TempDir elsewhere_;
  fs::path dir_;
  DownloadManagerState state_{DownloadClientConfig{}};
};

TEST_F(LoadableFolderTable, OfferedExactlyWhenTheLoaderReadsOneWholeArtifact) {
  for (const Kind& kind : kKinds) {
    for (const auto& [state, state_name] : kStates) {
      SCOPED_TRACE(std::string(kind.what) + " × " + state_name);
      Cell cell(*hub_, kind);
      if (!kind.earlier.empty()) {
        cell.revision(kind.earlier, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
        cell.download("");
      }
      cell.revision(kind.files, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
      if (kind.sibling) cell.download(kind.sibling);
      switch (state) {
        case State::Completed:
          cell.download(kind.subject);
          break;
        case State::Cancelled: {
          hub_->patch_file(std::string(kind.repo) + "/" + kind.cut, {{"stall_after", kStallAt}});
          const std::string id = cell.start(kind.subject);
          ASSERT_TRUE(eventually([&] { return file_size_or_zero(cell.dir_ / kind.cut) >= kStallAt; }));
          cancel_download(cell.state_, id);
          hub_->patch_file(std::string(kind.repo) + "/" + kind.cut, {{"stall_after", nullptr}});
          break;
        }
        case State::KilledBeforeSeal:
          // A repeat download planned (its record written), never run.
          cell.download(kind.subject);
          cell.plan(kind.subject);
          break;
        case State::EarlierRecord:
          cell.download(kind.subject);
          if (!kind.earlier.empty()) {
            // Revision a's weights, as an earlier version left them beside its record.
            test::write_file(cell.dir_ / "model-old.safetensors", std::string(48 * KiB, 'a'));
          } else {
            cell.cut(true);  // a transfer the earlier version was running, interrupted
          }
          cell.write_earlier_record();
          cell.expect_offered_exactly_when_whole("under the earlier record");
          // The first record write (another download planned) converts it.
          if (kind.sibling && *kind.sibling) cell.plan(kind.sibling);
          if (kind.sibling && !*kind.sibling) cell.plan(kind.subject);
          if (!kind.sibling) {
            ASSERT_TRUE(write_download_manifest(cell.dir_, {{"README.md", 10, std::nullopt}}));
          }
          break;
        case State::CutWithValidator:
        case State::CutWithoutValidator:
          cell.download(kind.subject);
          cell.cut(state == State::CutWithValidator);
          break;
      }
      cell.expect_offered_exactly_when_whole("after the fault");
      cell.download(kind.again);
      cell.expect_offered_exactly_when_whole("after downloading again", true);
    }
  }
}

}  // namespace
}  // namespace norvix
