/*
 * Judges a model from its folder listing, file sizes, download record and leading bytes, without
 * parsing any weights. The record checks read the manifest through folder_manifest and then
 * branch: with per-file flags each file is judged by its own state, without them the record must
 * be sealed as a whole. Both branches end in check_artifact, which compares the record with the
 * disk. The GGUF and MLX format checks do not look at the record, and the remaining functions deal
 * with library roots and repository ids.
 */
#include "engine/model_prechecks.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/text.h"
#include "downloads/manifest.h"
#include "downloads/safe_path.h"
#include "hub/repo_files.h"
#include "platform/paths.h"
#include "storage/models_library.h"

namespace norvix {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDownloadUnfinished =
    "该模型仍在下载中或上次下载未完成。请先在「下载任务」中等待全部完成（或继续下载至成功）后再加载。";

bool has_safetensors_extension(const fs::path& p) {
  return ascii_lower(p.extension().string()) == ".safetensors";
}

// An expected size of 0 means that no size is known, and then any file that is not empty passes.
// With 100 bytes expected and 60 on disk the sizes differ and the file is refused; with 0 expected
// and 0 on disk it is refused as empty.
std::optional<std::string> check_artifact(const fs::path& dir, const ManifestArtifact& a) {
  // The name comes from the manifest, so it is joined under confinement: a name that would lead
  // out of the folder is reported as a damaged record and the disk is not queried for it.
  const auto file = confined_join(dir, a.name);
  if (!file) return "下载清单损坏: artifact name `" + a.name + "` is not a path inside the folder";
  std::error_code ec;
  // status follows symbolic links, so a link to a regular file passes as that file.
  const fs::file_status st = fs::status(*file, ec);
  if (ec || !fs::exists(st)) return "缺少文件「" + a.name + "」，可能下载未完成";
  if (!fs::is_regular_file(st)) return "路径「" + a.name + "」不是有效文件";
  const std::uintmax_t size = fs::file_size(*file, ec);
  // The file can vanish between the status and the size query; that is reported as missing as
  // well.
  if (ec) return "缺少文件「" + a.name + "」，可能下载未完成";
  if (a.expected_bytes != 0 && a.expected_bytes != size) {
    return "「" + a.name + "」大小不符（本地 " + std::to_string(size) + " / 预期 " +
           std::to_string(a.expected_bytes) + " 字节），请继续下载或删除后重下";
  }
  if (a.expected_bytes == 0 && size == 0) return "「" + a.name + "」为空文件";
  return std::nullopt;
}

// The folder's manifest: nullopt without one, else the parsed document or the
// refusal's text.
std::optional<Result<DownloadManifest, std::string>> folder_manifest(const fs::path& dir) {
  const auto bytes = read_download_manifest_file(dir);
  if (!bytes) {
    const auto fault = bytes.error().fault;
    // Something other than a regular file in the manifest's place counts as no manifest. Other
    // read faults refuse the model, because a record that exists but cannot be read says nothing
    // about whether the download finished.
    if (fault == platform::SmallFileFault::Missing || fault == platform::SmallFileFault::NotRegular) return std::nullopt;
    return Err{"无法读取下载清单: " + bytes.error().message};
  }
  auto parsed = parse_download_manifest(*bytes);
  if (!parsed) return Err{"下载清单损坏: " + parsed.error()};
  return std::move(*parsed);
}

// A file the MLX loader reads (it takes every weight file of the folder) that
// is not a file of the record's bundle: loading the folder would mix it in.
// An earlier version's record vouched for the folder's other files as a
// whole, so there only a weight file it does not name counts.
std::optional<std::string> check_unvouched_loader_files(const fs::path& dir, const DownloadManifest& m,
                                                        bool earlier_record) {
  std::error_code ec;
  std::vector<std::string> stray;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_mlx_bundle_file(name)) continue;
    if (earlier_record && !has_safetensors_extension(it->path())) continue;
    const bool vouched = std::any_of(m.artifacts.begin(), m.artifacts.end(), [&](const ManifestArtifact& a) {
      // With per-file flags, being named is not enough: the entry must belong to the bundle, so a
      // loader file recorded outside it still counts as stray.
      return a.name == name && (earlier_record || is_bundle_entry(a));
    });
    if (!vouched) stray.push_back(name);
  }
  // The loop also stops on a listing error, so this test must come before the empty-list test, or
  // a folder read halfway would pass.
  if (ec) return "无法读取目录: " + ec.message();
  if (stray.empty()) return std::nullopt;
  // Directory order is unspecified; sorting makes the message name the same file on each try.
  std::sort(stray.begin(), stray.end());
  return "文件「" + stray.front() + "」不在下载记录中，加载时会被一并读入（可能是其他版本留下的）；请重新下载（会清理该文件）或删除该文件后再加载";
}

// An earlier version's record (no per-file flags) by the rule it was written
// under: every file of the folder waits until the document is sealed and every
// file it names is whole.
std::optional<std::string> check_earlier_record(const fs::path& dir, const DownloadManifest& m) {
  if (!m.completed) return std::string(kDownloadUnfinished);
  for (const ManifestArtifact& a : m.artifacts) {
    if (auto fault = check_artifact(dir, a)) return fault;
  }
  return std::nullopt;
}

// A file whose transfer was interrupted (its validator beside it) is no
// finished file, whatever an earlier version's record says of the folder.
std::optional<std::string> check_not_interrupted(const fs::path& dir, const std::string& name) {
  if (has_partial_validator(dir / name)) return std::string(kDownloadUnfinished);
  return std::nullopt;
}

// One file of the record: named, finished and whole.
std::optional<std::string> check_recorded_file(const fs::path& dir, const DownloadManifest& m, const std::string& name) {
  // The name must match exactly, letter case included.
  const auto entry = std::find_if(m.artifacts.begin(), m.artifacts.end(),
                                  [&](const ManifestArtifact& a) { return a.name == name; });
  // A file beside a download record that does not name it came from no
  // download this program can vouch for: it is not offered until downloaded again.
  if (entry == m.artifacts.end()) {
    std::error_code ec;
    // A file that is absent from both record and disk is reported as missing; one that is on disk
    // but not recorded is reported as unfinished.
    if (!fs::exists(dir / name, ec)) return "缺少文件「" + name + "」，可能下载未完成";
    return std::string(kDownloadUnfinished);
  }
  // The flag is tested before the size, so a file that already has its expected size is still
  // refused while its entry is not completed.
  if (!artifact_completed(m, *entry)) return std::string(kDownloadUnfinished);
  return check_artifact(dir, *entry);
}

}  // namespace

// A path that does not exist is not a folder either, so "models/a.gguf" gives "models" and a bare
// "a.gguf" gives ".", whether or not the file is there.
fs::path precheck_dir_for_path(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return path;
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::optional<std::string> check_download_manifest(const fs::path& dir) {
  // An optional around a result: `!manifest` means no record and passes, `!*manifest` means an
  // unreadable or damaged one and refuses, and `**manifest` is the document.
  const auto manifest = folder_manifest(dir);
  if (!manifest) return std::nullopt;
  if (!*manifest) return manifest->error();
  const DownloadManifest& m = **manifest;
  if (!has_per_file_flags(m)) {
    if (auto fault = check_earlier_record(dir, m)) return fault;
    return check_unvouched_loader_files(dir, m, true);
  }
  // The folder's bundle when the record holds one, else every file it names.
  const bool bundle = std::any_of(m.artifacts.begin(), m.artifacts.end(), is_bundle_entry);
  // All flags are tested before any file on disk. If the first file is too short and the second is
  // unfinished, the user is told that the download is unfinished, not that a size is wrong.
  for (const ManifestArtifact& a : m.artifacts) {
    if (bundle && !is_bundle_entry(a)) continue;
    if (!artifact_completed(m, a)) return std::string(kDownloadUnfinished);
  }
  for (const ManifestArtifact& a : m.artifacts) {
    if (bundle && !is_bundle_entry(a)) continue;
    if (auto fault = check_artifact(dir, a)) return fault;
  }
  return check_unvouched_loader_files(dir, m, false);
}

std::optional<std::string> check_downloaded_model(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return check_download_manifest(path);
  const fs::path dir = precheck_dir_for_path(path);
  const auto manifest = folder_manifest(dir);
  if (!manifest) return std::nullopt;
  if (!*manifest) return manifest->error();
  const DownloadManifest& m = **manifest;
  const std::string name = path.filename().string();
  // A split file is whole only with every part its name announces, whatever
  // the record still names.
  const std::vector<std::string> parts = split_gguf_parts(name).value_or(std::vector<std::string>{name});
  if (!has_per_file_flags(m)) {
    if (auto fault = check_earlier_record(dir, m)) return fault;
    for (const std::string& part : parts) {
      // The size 0 sends check_artifact down its unknown-size branch, so the part only has to be a
      // regular file that is not empty. It may be missing from the record; the sizes of recorded
      // files were already compared by check_earlier_record.
      const ManifestArtifact present{part, 0};
      if (auto fault = check_artifact(dir, present)) return fault;
      if (auto fault = check_not_interrupted(dir, part)) return fault;
    }
    return std::nullopt;
  }
  for (const std::string& part : parts) {
    if (auto fault = check_recorded_file(dir, m, part)) return fault;
  }
  return std::nullopt;
}

std::optional<std::string> check_gguf_file(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return "无法读取文件: " + ec.message();
  if (size < 32) return std::string("文件过小，可能尚未下载完成或已损坏");
  std::ifstream in(file, std::ios::binary);
  if (!in) return "无法打开文件: " + std::error_code(errno, std::generic_category()).message();
  std::array<char, 4> magic{};
  in.read(magic.data(), magic.size());
  // The size was read before the file was opened, so a short read is still possible here if the
  // file shrank in between.
  if (in.gcount() < 4) return std::string("文件过短，无法读取 GGUF 魔数");
  // The array has no terminating zero, so the view needs its explicit length.
  if (std::string_view(magic.data(), magic.size()) != "GGUF") {
    return std::string("不是有效的 GGUF 权重（魔数校验失败，多为下载未完成）");
  }
  return std::nullopt;
}

// Looks only at the folder's top level: weights in a subfolder do not count.
std::optional<std::string> check_mlx_model_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::string("不是有效的模型目录");
  if (!fs::is_regular_file(dir / "config.json", ec)) {
    return std::string("MLX 模型目录缺少 config.json（可能尚未下载完成）");
  }
  fs::directory_iterator it(dir, ec);
  if (ec) return "无法读取目录: " + ec.message();
  bool has_weights = false;
  bool has_shard = false;
  bool has_index = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return "无法读取目录: " + ec.message();
    const std::string lower = ascii_lower(it->path().filename().string());
    // A separate error code keeps a failed type query on one entry from being taken for a listing
    // error; that entry merely does not count as weights.
    std::error_code type_ec;
    if (lower.ends_with(".safetensors.index.json")) has_index = true;
    if (has_safetensors_extension(it->path()) && it->is_regular_file(type_ec)) {
      has_weights = true;
      // A name such as "model-00001-of-00002.safetensors" marks a sharded model. Only the missing
      // index is noticed here; the shards are not counted.
      if (lower.find("-of-") != std::string::npos) has_shard = true;
    }
  }
  if (!has_weights) return std::string("MLX 模型目录中未找到 .safetensors 权重（可能尚未下载完成）");
  if (has_shard && !has_index) {
    log::warn("model_scan",
              "sharded safetensors found without .safetensors.index.json; allowing scan-time validation to pass "
              "for compatibility",
              {{"path", dir.string()}});
  }
  return std::nullopt;
}

fs::path default_models_root() { return platform::default_models_library(); }

bool is_valid_repo_id(std::string_view repo_id) {
  // Splitting at the first slash leaves any further one in the second part, where the character
  // test refuses it: "a/b/c" fails on "b/c". An empty side, as in "/b" or "a/", fails too.
  const std::size_t slash = repo_id.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view parts[] = {repo_id.substr(0, slash), repo_id.substr(slash + 1)};
  for (std::string_view part : parts) {
    if (part.empty() || part == "." || part == "..") return false;
    const bool allowed = std::all_of(part.begin(), part.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
             c == '-';
    });
    if (!allowed) return false;
  }
  return true;
}

Result<fs::path, std::string> local_model_dir_for_repo(const fs::path& root, std::string_view repo_id) {
  if (!is_valid_repo_id(repo_id)) {
    return Err{"invalid repository id `" + std::string(repo_id) + "`: expected owner/name"};
  }
  std::string folder(repo_id);
  // The id check above guarantees exactly one slash, so find cannot miss; "owner/my.model" becomes
  // "owner__my.model".
  folder.replace(folder.find('/'), 1, "__");
  return root / folder;
}

Result<fs::path, std::string> local_model_dir_for_repo(std::string_view repo_id) {
  return local_model_dir_for_repo(models_library_root(), repo_id);
}

// One of the three signs is enough. The id must start with the prefix, while library and tags are
// compared whole, so a tag like "mlx-other" does not count.
bool is_mlx_model_repo(std::string_view id, std::optional<std::string_view> library_name,
                       const std::vector<std::string>& tags) {
  if (ascii_lower(id).rfind("mlx-community/", 0) == 0) return true;
  if (library_name && ascii_lower(*library_name) == "mlx") return true;
  return std::any_of(tags.begin(), tags.end(), [](const std::string& tag) {
    const std::string t = ascii_lower(tag);
    return t == "mlx" || t == "mlx-lm";
  });
}

}  // namespace norvix
