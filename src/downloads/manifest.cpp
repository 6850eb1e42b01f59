#include "downloads/manifest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "downloads/safe_path.h"
#include "downloads/partial_file.h"
#include "downloads/strict_json.h"
#include "hub/repo_files.h"
#include "platform/replace_file.h"

namespace norvix {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Member `key` of an object, or element `index` of an array form.
Result<const json*, std::string> field(const json& doc, std::string_view key, std::size_t index,
                                       std::string_view what) {
  if (doc.is_object()) {
    auto it = doc.find(std::string(key));
    if (it == doc.end()) return Err{"missing field `" + std::string(key) + "` in " + std::string(what)};
    return &*it;
  }
  if (index >= doc.size()) {
    return Err{"missing field `" + std::string(key) + "` in " + std::string(what)};
  }
  return &doc[index];
}

Status<std::string> check_shape(const json& doc, std::size_t fields, std::string_view what) {
  if (doc.is_object()) return {};
  if (doc.is_array()) {
    if (doc.size() > fields) {
      return Err{"invalid length " + std::to_string(doc.size()) + " for " + std::string(what) +
                 ", expected " + std::to_string(fields)};
    }
    return {};
  }
  return Err{std::string(what) + " must be an object or an array"};
}

// A non-negative integer no larger than max; floats, negatives and texts are refused.
Result<std::uint64_t, std::string> as_u64(const json& v, std::string_view key, std::uint64_t max) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
    return Err{"invalid value for `" + std::string(key) + "`: expected an unsigned integer"};
  }
  return v.get<std::uint64_t>();
}

Result<ManifestArtifact, std::string> parse_artifact(const json& doc) {
  if (auto s = check_shape(doc, 2, "artifact"); !s) return Err{s.error()};
  auto name = field(doc, "name", 0, "artifact");
  if (!name) return Err{name.error()};
  auto expected = field(doc, "expected_bytes", 1, "artifact");
  if (!expected) return Err{expected.error()};
  if (!(*name)->is_string()) return Err{std::string("invalid value for `name`: expected a string")};
  auto bytes = as_u64(**expected, "expected_bytes", UINT64_MAX);
  if (!bytes) return Err{bytes.error()};
  ManifestArtifact a{(*name)->get<std::string>(), *bytes, std::nullopt};
  if (doc.is_object()) {
    if (auto done = doc.find("completed"); done != doc.end()) {
      if (!done->is_boolean()) return Err{std::string("invalid value for `completed`: expected a boolean")};
      a.completed = done->get<bool>();
    }
    if (auto earlier = doc.find("from_earlier_record"); earlier != doc.end()) {
      if (!earlier->is_boolean()) {
        return Err{std::string("invalid value for `from_earlier_record`: expected a boolean")};
      }
      a.from_earlier_record = earlier->get<bool>();
    }
    if (auto lone = doc.find("lone_file"); lone != doc.end()) {
      if (!lone->is_boolean()) return Err{std::string("invalid value for `lone_file`: expected a boolean")};
      a.lone_file = lone->get<bool>();
    }
  }
  if (!is_confined_relative_path(a.name)) {
    return Err{"artifact name `" + a.name + "` is not a plain relative path"};
  }
  return a;
}

Result<DownloadManifest, std::string> manifest_from_json(const json& doc) {
  if (auto s = check_shape(doc, 3, "manifest"); !s) return Err{s.error()};
  auto version = field(doc, "version", 0, "manifest");
  if (!version) return Err{version.error()};
  auto completed = field(doc, "completed", 1, "manifest");
  if (!completed) return Err{completed.error()};
  auto artifacts = field(doc, "artifacts", 2, "manifest");
  if (!artifacts) return Err{artifacts.error()};

  DownloadManifest m;
  auto v = as_u64(**version, "version", UINT32_MAX);
  if (!v) return Err{v.error()};
  m.version = static_cast<std::uint32_t>(*v);
  if (!(*completed)->is_boolean()) return Err{std::string("invalid value for `completed`: expected a boolean")};
  m.completed = (*completed)->get<bool>();
  if (!(*artifacts)->is_array()) return Err{std::string("invalid value for `artifacts`: expected an array")};
  for (const json& item : **artifacts) {
    auto a = parse_artifact(item);
    if (!a) return Err{a.error()};
    m.artifacts.push_back(std::move(*a));
  }
  return m;
}

}  // namespace

fs::path download_manifest_path(const fs::path& dir) {
  return dir / std::string(kDownloadManifestFileName);
}

Result<std::string, platform::SmallFileError> read_download_manifest_file(const fs::path& dir) {
  // Some hundred bytes per file: a repository of a hundred thousand files still fits.
  constexpr std::size_t kMaxManifestBytes = 32u << 20;
  return platform::read_small_file(download_manifest_path(dir), kMaxManifestBytes);
}

Result<DownloadManifest, std::string> parse_download_manifest(std::string_view bytes) {
  auto doc = parse_json_no_duplicate_keys(bytes);
  if (!doc) return Err{doc.error()};
  return manifest_from_json(*doc);
}

std::string serialize_download_manifest(const DownloadManifest& manifest) {
  nlohmann::ordered_json artifacts = nlohmann::ordered_json::array();
  for (const auto& a : manifest.artifacts) {
    nlohmann::ordered_json item;
    item["name"] = a.name;
    item["expected_bytes"] = a.expected_bytes;
    if (a.completed) item["completed"] = *a.completed;
    if (a.from_earlier_record) item["from_earlier_record"] = true;
    if (a.lone_file) item["lone_file"] = true;
    artifacts.push_back(std::move(item));
  }
  nlohmann::ordered_json doc;
  doc["version"] = manifest.version;
  doc["completed"] = manifest.completed;
  doc["artifacts"] = std::move(artifacts);
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool artifact_completed(const DownloadManifest& manifest, const ManifestArtifact& artifact) {
  return artifact.completed.value_or(manifest.completed);
}

bool is_bundle_entry(const ManifestArtifact& artifact) {
  return !artifact.lone_file && manifest_artifact_key(artifact.name).empty();
}

bool has_partial_validator(const fs::path& file) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(partial_validator_path(file), ec));
}

bool has_per_file_flags(const DownloadManifest& manifest) {
  return std::any_of(manifest.artifacts.begin(), manifest.artifacts.end(),
                     [](const ManifestArtifact& a) { return a.completed.has_value(); });
}

namespace {

struct SplitName {
  std::string_view prefix;  // up to and with the dash before the part number
  std::size_t width = 0;    // digits of the part number
  std::string_view rest;  // "-of-<n>" and the extension
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<SplitName> parse_split_name(std::string_view name) {
  constexpr std::uint64_t kMaxParts = 99999;
  if (!is_gguf_path(std::string(name))) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - 5);
  const std::string lower = ascii_lower(stem);
  const std::size_t of = lower.rfind("-of-");
  if (of == std::string::npos || of == 0) return std::nullopt;
  const std::string_view count = stem.substr(of + 4);
  const std::size_t dash = stem.rfind('-', of - 1);
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view part = stem.substr(dash + 1, of - dash - 1);
  if (!all_digits(part) || !all_digits(count) || part.size() > 5 || count.size() > 5) return std::nullopt;
  const std::uint64_t k = std::stoull(std::string(part));
  const std::uint64_t n = std::stoull(std::string(count));
  if (k < 1 || k > n || n > kMaxParts) return std::nullopt;
  return SplitName{name.substr(0, dash + 1), part.size(), name.substr(of)};
}

std::string part_number(std::uint64_t k, std::size_t width) {
  std::string digits = std::to_string(k);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

}  // namespace

std::optional<std::vector<std::string>> split_gguf_parts(std::string_view name) {
  const auto split = parse_split_name(name);
  if (!split) return std::nullopt;
  const std::uint64_t n = std::stoull(std::string(split->rest.substr(4, split->rest.size() - 9)));
  std::vector<std::string> parts;
  for (std::uint64_t k = 1; k <= n; ++k) {
    parts.push_back(std::string(split->prefix) + part_number(k, split->width) + std::string(split->rest));
  }
  return parts;
}

std::string manifest_artifact_key(std::string_view name) {
  if (!is_gguf_path(std::string(name))) return "";
  const auto split = parse_split_name(name);
  if (!split) return std::string(name);
  return std::string(split->prefix) + "*" + std::string(split->rest);
}

namespace {

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::uint64_t regular_size(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return 0;
  const auto size = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// The lock around one read-modify-write of a folder's record, shared by every
// process: flock on ".__norvix_download_manifest.json.norvix-lock", which the
// holder removes when it lets go. A lock taken on a file that was removed
// meanwhile guards nothing, so the path must still name the locked file.
class RecordLock {
 public:
  explicit RecordLock(const fs::path& dir)
      : path_(dir / ("." + std::string(kDownloadManifestFileName) + ".norvix-lock")) {}
  ~RecordLock() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
  }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

  // Waits for the lock, up to a bound far above any holder's few file operations.
  Status<std::string> acquire() {
    constexpr auto kWait = std::chrono::seconds(60);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline) return Err{"the download record is busy: " + path_.string()};
      const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) return Err{std::string(std::strerror(errno)) + ": " + path_.string()};
      bool locked = false;
      while (!(locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0) && errno == EWOULDBLOCK &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (!locked) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return Err{"the download record is busy: " + path_.string()};
        return Err{std::string(std::strerror(err)) + ": " + path_.string()};
      }
      struct stat by_fd {}, by_path {};
      if (::fstat(fd, &by_fd) == 0 && ::stat(path_.c_str(), &by_path) == 0 && by_fd.st_ino == by_path.st_ino &&
          by_fd.st_dev == by_path.st_dev) {
        fd_ = fd;
        return {};
      }
      ::close(fd);
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Whether an earlier version's record let the folder's files load: sealed,
// and every file it names present and whole.
bool earlier_record_vouches(const fs::path& dir, const DownloadManifest& m) {
  if (!m.completed) return false;
  return std::all_of(m.artifacts.begin(), m.artifacts.end(), [&](const ManifestArtifact& a) {
    const std::uint64_t size = regular_size(dir / a.name);
    return size > 0 && (a.expected_bytes == 0 || size == a.expected_bytes);
  });
}

// An earlier version's record in this version's form: its files take the
// document's flag (a file whose transfer was interrupted does not), a record
// of one file that is not GGUF held a lone file, and the GGUF files beside it
// that it does not name (nor `fetching`) are taken over as it judged them,
// except a file whose transfer was interrupted: no record vouched for it.
void convert_earlier_record(const fs::path& dir, DownloadManifest& m, const std::vector<ManifestArtifact>& fetching) {
  const bool vouched = earlier_record_vouches(dir, m);
  const auto named = [&](const std::string& name) {
    const auto same = [&](const ManifestArtifact& a) { return a.name == name; };
    return std::any_of(m.artifacts.begin(), m.artifacts.end(), same) ||
           std::any_of(fetching.begin(), fetching.end(), same);
  };
  std::vector<std::string> beside;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_gguf_path(it->path()) && regular_size(it->path()) > 0 && !named(name) &&
        !has_partial_validator(it->path())) {
      beside.push_back(name);
    }
  }
  std::sort(beside.begin(), beside.end());
  const bool lone = m.artifacts.size() == 1 && manifest_artifact_key(m.artifacts.front().name).empty();
  for (auto& a : m.artifacts) {
    a.completed = m.completed && !has_partial_validator(dir / a.name);
    a.lone_file = lone;
  }
  for (const auto& name : beside) m.artifacts.push_back({name, regular_size(dir / name), vouched, true});
}

// Removes a file an earlier plan of an artifact named and the new plan does
// not, with its validator; a file another transfer is writing stays. Only a
// name at the folder's top level: a path through a subfolder could pass a
// symbolic link out of the folder. A link is removed as a link, a folder
// stays.
void remove_replaced_file(const fs::path& dir, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return;
  const fs::path file = dir / name;
  PartialFileLock lock;
  const auto locked = lock.try_lock(file);
  if (!locked || !*locked) return;
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(file, ec))) return;
  remove_partial(file);
}

// Every artifact carries its own flag from here on; a file taken over from an
// earlier record finishes once every other file has; the document's flag says
// whether all of them finished.
void settle(DownloadManifest& m) {
  bool others = true;
  for (auto& a : m.artifacts) {
    a.completed = artifact_completed(m, a);
    if (!a.from_earlier_record) others = others && *a.completed;
  }
  bool every = true;
  for (auto& a : m.artifacts) {
    if (a.from_earlier_record && others) a.completed = true;
    every = every && *a.completed;
  }
  m.completed = every;
}

}  // namespace

Status<std::string> write_download_manifest(const fs::path& dir,
                                            const std::vector<ManifestArtifact>& artifacts) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err{ec.message() + ": " + dir.string()};
  RecordLock lock(dir);
  if (auto locked = lock.acquire(); !locked) return locked;
  DownloadManifest m;
  const auto bytes = read_download_manifest_file(dir);
  if (bytes) {
    if (auto old = parse_download_manifest(*bytes)) {
      if (!has_per_file_flags(*old)) convert_earlier_record(dir, *old, artifacts);
      m.artifacts = std::move(old->artifacts);
    }
  }
  // This download's artifacts are replaced whole: a part or file an earlier
  // plan named and this one does not (another revision's file) goes with them.
  // One file that is not GGUF (a file asked for by name) is an artifact of its
  // own; several make up the folder's bundle. A file the loader reads is the
  // bundle's whatever asked for it: the loader reads it with the others.
  const bool lone_file = artifacts.size() == 1 && manifest_artifact_key(artifacts.front().name).empty() &&
                         !is_mlx_bundle_file(artifacts.front().name);
  const auto planned = [&](const std::string& name) {
    return std::any_of(artifacts.begin(), artifacts.end(), [&](const ManifestArtifact& n) { return n.name == name; });
  };
  const bool bundle = !lone_file && std::any_of(artifacts.begin(), artifacts.end(), [](const ManifestArtifact& n) {
    return manifest_artifact_key(n.name).empty();
  });
  const auto replaced = [&](const ManifestArtifact& a) {
    if (planned(a.name)) return true;
    if (lone_file) return false;
    const std::string key = manifest_artifact_key(a.name);
    if (key.empty()) return bundle && is_bundle_entry(a);
    return std::any_of(artifacts.begin(), artifacts.end(),
                       [&](const ManifestArtifact& n) { return manifest_artifact_key(n.name) == key; });
  };
  // The files of the earlier plan go before the record stops naming them: a
  // kill in between leaves a record naming missing files, which the next
  // download makes good, never weights that no record names.
  // Of a bundle entry only a file its loader reads goes: a record written
  // before lone files were marked may hold one (a README asked for by name).
  for (const auto& a : m.artifacts) {
    if (!replaced(a) || planned(a.name)) continue;
    if (is_bundle_entry(a) && !is_mlx_bundle_file(a.name)) continue;
    remove_replaced_file(dir, a.name);
  }
  // A bundle owns the files its loader reads: one that no entry names (an
  // earlier version's leftover of another revision) would be read with it.
  // Only in a folder this program downloaded into (it holds a record): a
  // folder of the user's own is never cleared.
  std::vector<std::string> stray;
  std::error_code list_ec;
  const bool owned = bundle && bytes;
  for (fs::directory_iterator it(dir, list_ec), end; owned && !list_ec && it != end; it.increment(list_ec)) {
    const std::string name = it->path().filename().string();
    const bool named = planned(name) || std::any_of(m.artifacts.begin(), m.artifacts.end(),
                                                    [&](const ManifestArtifact& a) { return a.name == name; });
    if (!named && is_mlx_bundle_file(name)) stray.push_back(name);
  }
  for (const auto& name : stray) remove_replaced_file(dir, name);
  const auto first = std::find_if(m.artifacts.begin(), m.artifacts.end(), replaced);
  const auto at = first - m.artifacts.begin();
  std::erase_if(m.artifacts, replaced);
  std::vector<ManifestArtifact> fresh;
  for (const auto& n : artifacts) {
    // A file the plan may take as finished that is already whole at its known
    // size is finished from the start, in the same locked step: a kill before
    // its transfer ends unseals nothing.
    const bool whole = n.completed.value_or(false) && n.expected_bytes > 0 &&
                       regular_size(dir / n.name) == n.expected_bytes && !has_partial_validator(dir / n.name);
    ManifestArtifact entry{n.name, n.expected_bytes, whole};
    entry.lone_file = lone_file;
    fresh.push_back(std::move(entry));
  }
  m.artifacts.insert(m.artifacts.begin() + std::min<std::ptrdiff_t>(at, std::ssize(m.artifacts)), fresh.begin(),
                     fresh.end());
  settle(m);
  return platform::replace_file(download_manifest_path(dir), serialize_download_manifest(m));
}

Status<std::string> seal_download_manifest(const fs::path& dir, const std::vector<ManifestArtifact>& delivered) {
  if (!is_regular(download_manifest_path(dir))) return {};
  RecordLock lock(dir);
  if (auto locked = lock.acquire(); !locked) return locked;
  const auto bytes = read_download_manifest_file(dir);
  if (!bytes) return {};
  auto parsed = parse_download_manifest(*bytes);
  if (!parsed) return Err{parsed.error()};
  const DownloadManifest before = *parsed;
  DownloadManifest m = std::move(*parsed);
  if (!has_per_file_flags(m)) convert_earlier_record(dir, m, delivered);
  const auto exact = [&](const ManifestArtifact& a) {
    return a.expected_bytes > 0 && regular_size(dir / a.name) == a.expected_bytes;
  };
  for (auto& a : m.artifacts) {
    a.completed = artifact_completed(m, a);
    if (a.expected_bytes == 0) {
      for (const auto& d : delivered) {
        if (d.name == a.name) a.expected_bytes = d.expected_bytes;
      }
    }
    a.completed = *a.completed || exact(a);
  }
  // A delivered file the record does not name (a record written by hand, or
  // by a program that knew nothing of it) is recorded as delivered.
  // One whose artifact the record holds another plan of was delivered by a
  // plan since replaced (another revision's file): it stays unnamed.
  const auto named_before = m.artifacts;
  for (const auto& d : delivered) {
    const std::string key = manifest_artifact_key(d.name);
    const bool named = std::any_of(named_before.begin(), named_before.end(), [&](const ManifestArtifact& a) {
      return a.name == d.name || (key.empty() ? is_bundle_entry(a) : manifest_artifact_key(a.name) == key);
    });
    if (named || !is_confined_relative_path(d.name) || !exact(d)) continue;
    m.artifacts.push_back({d.name, d.expected_bytes, true});
  }
  settle(m);
  if (m == before) return {};
  return platform::replace_file(download_manifest_path(dir), serialize_download_manifest(m));
}

DownloadCompleteness is_download_complete(std::uint64_t present, std::uint64_t expected) {
  bool complete = present > 0 && (expected == 0 || present == expected);
  return {complete, present};
}

bool is_gguf_path(const fs::path& path) {
  return ascii_lower(path.extension().string()) == ".gguf";
}

bool check_gguf_magic(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  unsigned char b[4] = {};
  in.read(reinterpret_cast<char*>(b), 4);
  if (in.gcount() != 4) return false;
  std::uint32_t v = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                    std::uint32_t(b[3]) << 24;
  return v == kGgufMagic;
}

}  // namespace norvix
