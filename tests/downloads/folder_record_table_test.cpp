// Every kind of artifact a repository folder holds (two quantizations side by
// side, a split GGUF file beside another quantization, an MLX bundle whose
// repository moves to a new revision) through every way its download can be
// left (a cancel, a kill -9 of the downloading process, a part deleted by
// hand, a second process writing into the folder at the same time, a record
// an earlier version wrote), run against the fixture Hub with the real
// planning, transfers, library scan and cache page. After the fault and again
// after the download is made good, every model the library lists is offered
// for loading exactly when all of its files are whole, and the cache page
// counts each file as the library judges it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>

#include "cache/cache_layers.h"
#include "cache/l3_cache.h"
#include "download_test_util.h"
#include "downloads/control.h"
#include "downloads/manifest.h"
#include "engine/local_model_scan.h"
#include "planning/download_planning.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using test::eventually;

constexpr std::uint64_t KiB = 1024;
constexpr const char* kMlxRepo = "org/mlx-revisions";
constexpr const char* kRevisionA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kRevisionB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// One artifact kind: the artifact under test (the subject) and what shares its folder.
struct Kind {
  const char* what;
  const char* repo;
  const char* folder;
  const char* subject;  // the file asked for (a split file's first part; "" for the bundle)
  std::vector<const char*> subject_files;
  const char* stalled;   // the subject's file a cut transfer stops in
  const char* sibling;   // the file another download fetches into the folder
  const char* deleted;   // the subject's file removed by hand
  std::map<std::string, std::uint64_t> sizes;  // the Hub's files, at the revision downloaded last
  bool bundle = false;   // the folder is one MLX model
};

const Kind kKinds[] = {
    {"two quantizations", "org/multi-quant-GGUF", "org__multi-quant-GGUF", "model-Q8_0.gguf",
     {"model-Q8_0.gguf"}, "model-Q8_0.gguf", "model-Q4_K_M.gguf", "model-Q8_0.gguf",
     {{"model-Q4_K_M.gguf", 80 * KiB}, {"model-Q8_0.gguf", 128 * KiB}}},
    {"a split file", "org/split-GGUF", "org__split-GGUF", "big-Q4_K_M-00001-of-00003.gguf",
     {"big-Q4_K_M-00001-of-00003.gguf", "big-Q4_K_M-00002-of-00003.gguf", "big-Q4_K_M-00003-of-00003.gguf"},
     "big-Q4_K_M-00002-of-00003.gguf", "big-Q8_0.gguf", "big-Q4_K_M-00002-of-00003.gguf",
     {{"big-Q4_K_M-00001-of-00003.gguf", 64 * KiB},
      {"big-Q4_K_M-00002-of-00003.gguf", 64 * KiB},
      {"big-Q4_K_M-00003-of-00003.gguf", 64 * KiB},
      {"big-Q8_0.gguf", 72 * KiB}}},
    {"an MLX bundle across revisions", kMlxRepo, "org__mlx-revisions", "", {"config.json", "extra-00001.safetensors",
     "model.safetensors"}, "extra-00001.safetensors", "README.md", "model.safetensors",
     {{"config.json", 300}, {"extra-00001.safetensors", 48 * KiB}, {"model.safetensors", 64 * KiB}}, true},
};

enum class Fault { Cancel, Kill, DeletedByHand, SecondProcess, EarlierRecord };
const std::pair<Fault, const char*> kFaults[] = {
    {Fault::Cancel, "a cancel"},
    {Fault::Kill, "kill -9"},
    {Fault::DeletedByHand, "a part deleted by hand"},
    {Fault::SecondProcess, "a second process writing the same folder"},
    {Fault::EarlierRecord, "a record from an earlier version"},
};

constexpr std::uint64_t kStallAt = 20000;

class FolderRecordTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new test::DownloadFixture(test::DownloadFixture::Hub{}); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }

  static void define_mlx_repo(bool revision_b) {
    nlohmann::json files = {{{"path", "config.json"}, {"size", 300}},
                            {{"path", "model.safetensors"}, {"size", 64 * KiB}},
                            {{"path", "README.md"}, {"size", 120}}};
    if (!revision_b) files.push_back({{"path", "extra-00001.safetensors"}, {"size", 48 * KiB}});
    hub_->add_repo({{"id", kMlxRepo}, {"sha", revision_b ? kRevisionB : kRevisionA}, {"files", files}});
  }

  static inline test::DownloadFixture* hub_ = nullptr;
};

DownloadRequest request_for(const Kind& k, const char* file) {
  DownloadRequest r{k.repo, {}, {}, {}, {}, {}, {}};
  if (*file) r.artifact_filename = file;
  return r;
}

pid_t spawn_download(const test::DownloadFixture& hub, const fs::path& root, const Kind& k, const char* file) {
  return test::spawn_tool("folder_writer", {"download", hub.hub_endpoints_setting(), root.string(), k.repo, file});
}

// One cell of the table: a models library, this process's downloads, and the checks.
class Cell {
 public:
  Cell(test::DownloadFixture& hub, const Kind& kind) : hub_(hub), kind_(&kind), dir_(root_.path() / kind.folder) {}
  ~Cell() { state_.shutdown(); }

  std::string start(const char* file) {
    auto ids = create_download_task(state_, hub_.hub_endpoints(), root_.path(), request_for(*kind_, file));
    EXPECT_TRUE(ids.ok()) << ids.error().to_string();
    if (!ids.ok()) return "";
    EXPECT_TRUE(start_download(state_, ids->front()).ok());
    return ids->front();
  }
  void download(const char* file) {
    const std::string id = start(file);
    ASSERT_TRUE(state_.wait_idle(std::chrono::seconds(60)));
    ASSERT_EQ(state_.find_task(id)->status, DownloadStatus::Completed) << file;
  }
  void stall(bool on) {
    const nlohmann::json value = on ? nlohmann::json(kStallAt) : nlohmann::json(nullptr);
    hub_.patch_file(std::string(kind_->repo) + "/" + kind_->stalled, {{"stall_after", value}});
  }
  bool stalled_part_arrived() { return file_size_or_zero(dir_ / kind_->stalled) >= kStallAt; }

  // A model the library lists: whole when every file it stands for is on
  // disk at the Hub's size (a split file with every part).
  bool whole(const ModelMetadata& m) const {
    const fs::path path(*m.local_path);
    std::vector<std::string> files;
    if (fs::is_directory(path)) {
      for (const auto& [name, size] : kind_->sizes) files.push_back(name);
    } else {
      files = split_gguf_parts(path.filename().string()).value_or(std::vector{path.filename().string()});
    }
    return std::all_of(files.begin(), files.end(), [&](const std::string& f) {
      return file_size_or_zero(path.parent_path() / f) == kind_->sizes.at(f) ||
             file_size_or_zero(path / f) == kind_->sizes.at(f);
    });
  }

  // Every listed model offered exactly when whole, and the cache page's count
  // of the folder's files matching the library's verdicts.
  void expect_offered_exactly_when_whole(const std::string& when) {
    SCOPED_TRACE(when);
    std::map<std::string, bool> offered;  // by file name, "" for the folder
    for (const ModelMetadata& m : scan_local_model_dirs(ModelLibrary{root_.path()})) {
      ASSERT_TRUE(m.local_path);
      const fs::path path(*m.local_path);
      EXPECT_EQ(m.file_valid, whole(m)) << path << ": " << m.file_validation_error.value_or("");
      offered[fs::is_directory(path) ? "" : path.filename().string()] = m.file_valid;
    }
    std::uint64_t sound = 0, suspect = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name == kDownloadManifestFileName || name.ends_with(".norvix-lock") || name.ends_with(".norvix-validator")) {
        continue;
      }
      // A file asked for by name (the bundle's sibling) is judged by its own download.
      if (kind_->bundle && name == kind_->sibling) {
        (file_size_or_zero(entry.path()) == 120 ? sound : suspect) += 1;
        continue;
      }
      const auto verdict = offered.find(is_gguf_path(entry.path()) ? name : "");
      ASSERT_NE(verdict, offered.end()) << name;
      (verdict->second ? sound : suspect) += 1;
    }
    const CacheLayerDirs dirs{elsewhere_ / "hub", root_.path(), elsewhere_ / "app"};
    auto stats = get_cache_stats(dirs, wall_clock_ms());
    ASSERT_TRUE(stats.ok()) << stats.error().to_string();
    EXPECT_EQ((*stats)[1].hits, sound);
    EXPECT_EQ((*stats)[1].misses, suspect);
  }
  // No task reads as a failed download whose files the user removed.
  void expect_no_failed_task() {
    for (const DownloadTask& t : get_download_tasks(state_)) {
      EXPECT_NE(t.status, DownloadStatus::Failed) << t.id << ": " << t.error_message.value_or("");
    }
  }
  void write_earlier_record() {
    nlohmann::json artifacts = nlohmann::json::array();
    for (const char* f : kind_->subject_files) {
      artifacts.push_back({{"name", f}, {"expected_bytes", kind_->sizes.at(f)}});
    }
    test::write_file(download_manifest_path(dir_),
                     nlohmann::json{{"version", 1}, {"completed", true}, {"artifacts", artifacts}}.dump());
  }

  test::DownloadFixture& hub_;
  const Kind* kind_;
  test::TempDir root_;
  test::TempDir elsewhere_;  // the other cache layers
  fs::path dir_;
  DownloadManagerState state_{DownloadClientConfig{}};
};

TEST_F(FolderRecordTable, EveryFileIsOfferedExactlyWhenWhole) {
  for (const Kind& kind : kKinds) {
    for (const auto& [fault, fault_name] : kFaults) {
      SCOPED_TRACE(std::string(kind.what) + " × " + fault_name);
      define_mlx_repo(false);
      Cell cell(*hub_, kind);
      switch (fault) {
        case Fault::Cancel: {
          cell.download(kind.sibling);
          cell.stall(true);
          const std::string id = cell.start(kind.subject);
          ASSERT_TRUE(eventually([&] { return cell.stalled_part_arrived(); }));
          cancel_download(cell.state_, id);
          cell.stall(false);
          break;
        }
        case Fault::Kill: {
          cell.download(kind.sibling);
          cell.stall(true);
          const pid_t child = spawn_download(*hub_, cell.root_.path(), kind, kind.subject);
          ASSERT_GT(child, 0);
          const bool arrived = eventually([&] { return cell.stalled_part_arrived(); });
          ::kill(child, SIGKILL);
          ::waitpid(child, nullptr, 0);
          cell.stall(false);
          ASSERT_TRUE(arrived);
          break;
        }
        case Fault::DeletedByHand:
          cell.download(kind.subject);
          cell.download(kind.sibling);
          fs::remove(cell.dir_ / kind.deleted);
          if (!kind.bundle && kind.subject_files.size() == 1) cell.expect_no_failed_task();
          cell.download(kind.sibling);
          break;
        case Fault::SecondProcess: {
          const pid_t child = spawn_download(*hub_, cell.root_.path(), kind, kind.sibling);
          ASSERT_GT(child, 0);
          cell.download(kind.subject);
          ASSERT_TRUE(test::exited_cleanly(child));
          break;
        }
        case Fault::EarlierRecord:
          cell.download(kind.sibling);
          cell.download(kind.subject);
          cell.write_earlier_record();
          break;
      }
      cell.expect_offered_exactly_when_whole("after the fault");

      // The download made good: the bundle at the repository's next
      // revision, which no longer has the extra file.
      Kind next = kind;
      if (kind.bundle) {
        define_mlx_repo(true);
        next.sizes.erase("extra-00001.safetensors");
      }
      cell.kind_ = &next;
      cell.download(kind.subject);
      cell.expect_offered_exactly_when_whole("after downloading again");
    }
  }
}

}  // namespace
}  // namespace norvix
