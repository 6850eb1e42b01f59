#include "downloads/manifest.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "downloads/safe_path.h"
#include "downloads/strict_json.h"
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

namespace {

// Writes and seals are read-modify-write: one at a time, so two tasks of one
// folder never drop each other's entries.
std::mutex manifest_mu;

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Every artifact carries its own flag from here on, and the document's flag
// says whether all of them finished.
void settle(DownloadManifest& m) {
  bool every = true;
  for (auto& a : m.artifacts) {
    a.completed = artifact_completed(m, a);
    every = every && *a.completed;
  }
  m.completed = every;
}

}  // namespace

Status<std::string> write_download_manifest(const fs::path& dir,
                                            const std::vector<ManifestArtifact>& artifacts) {
  std::lock_guard serial(manifest_mu);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err{ec.message() + ": " + dir.string()};
  DownloadManifest m;
  if (const auto bytes = read_download_manifest_file(dir)) {
    if (auto old = parse_download_manifest(*bytes)) {
      settle(*old);
      // A finished file that is gone was deleted since: its entry says nothing
      // about the folder now. An unfinished entry stays without its file, for
      // a download queued here (in this process or another) has not written a
      // byte yet and must find its entry when it seals.
      std::erase_if(old->artifacts, [&](const ManifestArtifact& a) {
        const bool renewed = std::any_of(artifacts.begin(), artifacts.end(),
                                         [&](const ManifestArtifact& n) { return n.name == a.name; });
        return !renewed && *a.completed && !is_regular(dir / a.name);
      });
      m.artifacts = std::move(old->artifacts);
    }
  }
  for (const auto& n : artifacts) {
    ManifestArtifact fresh{n.name, n.expected_bytes, false};
    auto same = std::find_if(m.artifacts.begin(), m.artifacts.end(),
                             [&](const ManifestArtifact& a) { return a.name == n.name; });
    if (same != m.artifacts.end()) {
      *same = std::move(fresh);
    } else {
      m.artifacts.push_back(std::move(fresh));
    }
  }
  settle(m);
  return platform::replace_file(download_manifest_path(dir), serialize_download_manifest(m));
}

Status<std::string> seal_download_manifest(const fs::path& dir, const std::vector<ManifestArtifact>& delivered) {
  std::lock_guard serial(manifest_mu);
  const auto bytes = read_download_manifest_file(dir);
  if (!bytes) return {};
  auto parsed = parse_download_manifest(*bytes);
  if (!parsed) return Err{parsed.error()};
  const DownloadManifest before = *parsed;
  DownloadManifest m = std::move(*parsed);
  const auto exact = [&](const ManifestArtifact& a) {
    std::error_code ec;
    const fs::path p = dir / a.name;
    return a.expected_bytes > 0 && fs::is_regular_file(p, ec) && fs::file_size(p, ec) == a.expected_bytes && !ec;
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
  // A finished file was deleted and is downloaded again: a write between the
  // two dropped its entry, and the download that delivered it records it back.
  for (const auto& d : delivered) {
    const bool named = std::any_of(m.artifacts.begin(), m.artifacts.end(),
                                   [&](const ManifestArtifact& a) { return a.name == d.name; });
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
