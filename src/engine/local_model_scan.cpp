/*
 * Builds model records from what lies on disk under a library root. The scan lists the root once
 * and turns a config.json in the root itself, loose GGUF files and repository folders into
 * records, then sorts them by name. These records share one first step, which resolves the path
 * and runs the library's validation, so a broken model is still listed, together with its error.
 * Catalog rows take another route: the row supplies the texts, and the disk only supplies a local
 * copy, if one is found, and its validation.
 */
#include "engine/local_model_scan.h"

#include <algorithm>
#include <system_error>

#include "base/text.h"
#include "base/utf8.h"
#include "engine/model_heuristics.h"
#include "engine/model_prechecks.h"
#include "endpoints/hub_endpoints.h"
#include "inference/checkpoint_kind.h"

namespace norvix {
namespace fs = std::filesystem;
namespace {

// A name usable as an id: valid UTF-8 and not empty, else the fallback.
std::string name_or(const std::string& raw, std::string_view fallback) {
  if (raw.empty() || !is_valid_utf8(raw)) return std::string(fallback);
  return raw;
}

// Follows symbolic links to the real location. A path that cannot be resolved, such as one that
// does not exist, is returned as given.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  // On failure the library returns the largest possible value, so without this test an unreadable
  // file would count as enormous.
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// Entries directly in `dir`, in listing order; none when it cannot be listed.
std::optional<std::vector<fs::path>> list_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that fails midway still returns the entries read so far; only a folder that cannot
    // be opened gives nullopt.
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

// Counts weight files directly in the folder, not in subfolders, and ignores the case of the
// extension.
std::uint64_t safetensors_bytes(const fs::path& dir) {
  std::uint64_t sum = 0;
  for (const auto& p : list_dir(dir).value_or(std::vector<fs::path>{})) {
    if (ascii_lower(p.extension().string()) == ".safetensors" && is_file(p)) {
      const auto n = file_size_or_zero(p);
      // The test runs before the addition so that the sum sticks at UINT64_MAX instead of wrapping
      // to a small number.
      sum = sum > UINT64_MAX - n ? UINT64_MAX : sum + n;
    }
  }
  return sum;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not scanned again: with "__"
  // to "/", "a___b" becomes "a/_b". `from` must not be empty, or the loop would not end.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// The last component of the root as configured; trailing separators do not count.
std::string root_name(const fs::path& root) {
  // "/models/llm//" gives "llm"; without the trimming, the file name after the last separator
  // would be empty. A root of "." gives an empty text, for which the caller substitutes a
  // fallback.
  std::string text = root.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::string last = fs::path(text).filename().string();
  if (last == "." || last == ".." || last == "/") return "";
  return last;
}

// The architecture and context length are fixed defaults, not read from the model's files. The
// path is stored first because validation runs on its resolved text.
ModelMetadata local_entry(const fs::path& target, const ModelLibrary& library) {
  ModelMetadata m;
  m.architecture = "llm";
  m.max_context_length = 8192;
  m.local_path = path_text(resolved(target));
  const LocalValidation v = library.validate(*m.local_path);
  m.file_valid = v.file_valid;
  m.file_validation_error = v.error;
  m.file_validation_code = v.code;
  return m;
}

// What the folder's files add to the guess from names: a folder the workers
// load as a vision-language model takes pictures whatever it is called; an
// encoder-only checkpoint is an embedding model.
void apply_checkpoint_kind(ModelMetadata& m, const fs::path& dir) {
  // Callers must set the capability and tags before this step; assigning them afterwards would
  // wipe out what it adds.
  const CheckpointKind kind = read_checkpoint_kind(dir);
  // Vision only lifts a text-only guess, so a more specific capability found from the names is
  // kept.
  if (kind.vision && m.capability == ModelCapability::TextOnly) m.capability = ModelCapability::VisionChat;
  if (kind.embedding) {
    m.architecture = "embedding";
    m.tags.emplace_back("embedding");
  }
}

ModelMetadata root_mlx_entry(const ModelLibrary& library) {
  ModelMetadata m = local_entry(library.root, library);
  m.id = m.name = name_or(root_name(library.root), "local-mlx-model");
  m.description = "本机 MLX 模型目录";
  m.author = "local";
  m.parameters = parameter_size_label(m.name);
  m.size_bytes = safetensors_bytes(library.root);
  m.quantization_formats = {"mlx"};
  m.tags = {"local", "mlx"};
  // The resolved path is among the texts examined, so the names of parent folders can also
  // influence the guess.
  m.capability = detect_model_capability({m.name, "mlx", *m.local_path});
  apply_checkpoint_kind(m, library.root);
  return m;
}

ModelMetadata loose_gguf_entry(const fs::path& file, const ModelLibrary& library) {
  ModelMetadata m = local_entry(file, library);
  // The name comes from the link's target: a link "chat.gguf" that points to "model-7b.gguf" is
  // listed as "model-7b".
  const fs::path real = resolved(file);
  const std::string file_name = path_text(real.filename());
  const std::string stem = name_or(real.stem().string(), "local-model");
  m.id = m.name = stem;
  m.description = "本机 GGUF：" + file_name;
  m.author = "local";
  m.parameters = parameter_size_label(stem);
  m.size_bytes = file_size_or_zero(file);
  m.quantization_formats = quantization_tags_from_file_name(file_name);
  m.tags = {"local", "gguf"};
  m.capability = detect_model_capability({stem, file_name});
  return m;
}

// Texts a repository folder shares among its entries.
struct RepoFolder {
  std::string repo_id;
  // Null when the catalog has no such repository; the texts are then derived from the folder name.
  const CatalogEntry* row;
  std::string base_name;
  std::string author;
};

RepoFolder repo_folder(const fs::path& dir) {
  RepoFolder f;
  f.repo_id = replace_all(path_text(dir.filename()), "__", "/");
  f.row = find_catalog_entry(f.repo_id);
  // Without a catalog row, "org__model-7b" becomes the id "org/model-7b", base name "model-7b" and
  // author "org". A folder name with no "__" is its own base name, and its author is "local".
  const auto slash = f.repo_id.rfind('/');
  f.base_name = f.row ? std::string(f.row->name)
                      : (slash == std::string::npos ? f.repo_id : f.repo_id.substr(slash + 1));
  const auto first_slash = f.repo_id.find('/');
  f.author = f.row ? std::string(f.row->author)
                   : (first_slash == std::string::npos ? "local" : f.repo_id.substr(0, first_slash));
  return f;
}

// Appends one record per GGUF file or, when there are none, a single record for an MLX folder. A
// folder holding both is listed by its GGUF files only.
void add_repo_folder(const fs::path& dir, const ModelLibrary& library,
                     std::vector<ModelMetadata>& out) {
  const auto entries = list_dir(dir);
  if (!entries) return;
  std::vector<std::pair<std::string, fs::path>> ggufs;
  for (const auto& p : *entries) {
    if (p.extension() == ".gguf") ggufs.emplace_back(path_text(p), p);
  }
  // Listing order is unspecified, so sorting by path text makes the order of the added records
  // repeatable.
  std::sort(ggufs.begin(), ggufs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Drops folders named like GGUF files and dangling links. This must precede the loop, where the
  // number of files decides the form of the ids.
  std::erase_if(ggufs, [](const auto& g) { return !is_file(g.second); });

  const RepoFolder f = repo_folder(dir);
  const std::string download_url = hub_endpoints_or_builtin().mirror + "/" + f.repo_id;
  for (const auto& [text, path] : ggufs) {
    ModelMetadata m = local_entry(path, library);
    const std::string file_name = path_text(resolved(path).filename());
    const bool single = ggufs.size() == 1;
    // A lone file takes the plain repository id. With q4.gguf and q8.gguf in "org__m", the ids are
    // "org/m#q4.gguf" and "org/m#q8.gguf", so adding a second file also changes the id of the
    // first.
    m.id = single ? f.repo_id : f.repo_id + "#" + file_name;
    m.name = single ? f.base_name : f.base_name + " · " + file_name;
    m.description = f.row ? std::string(f.row->description) : "本机 GGUF：" + file_name;
    m.author = f.author;
    m.parameters = parameter_size_label(f.repo_id);
    m.size_bytes = file_size_or_zero(path);
    m.quantization_formats = quantization_tags_from_file_name(file_name);
    m.tags = {"local", "gguf"};
    m.download_url = download_url;
    m.hf_repo = f.repo_id;
    m.capability = detect_model_capability({f.repo_id, file_name, m.description, m.author});
    out.push_back(std::move(m));
  }
  if (!ggufs.empty() || !is_file(dir / "config.json")) return;

  ModelMetadata m = local_entry(dir, library);
  m.id = f.repo_id;
  m.name = f.base_name;
  m.description = f.row ? std::string(f.row->description) : "";
  m.author = f.author;
  m.parameters = parameter_size_label(f.repo_id);
  m.size_bytes = safetensors_bytes(dir);
  m.quantization_formats = {"mlx"};
  m.tags = {"local", "mlx"};
  m.download_url = download_url;
  m.hf_repo = f.repo_id;
  m.capability = detect_model_capability({f.repo_id, m.name, m.description, m.author});
  apply_checkpoint_kind(m, dir);
  out.push_back(std::move(m));
}

}  // namespace

std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

std::vector<ModelMetadata> scan_local_model_dirs(const ModelLibrary& library) {
  std::vector<ModelMetadata> out;
  const auto entries = list_dir(library.root);
  if (!entries) return out;
  // The root can be a model itself; its files and subfolders are still scanned afterwards.
  if (is_file(library.root / "config.json")) out.push_back(root_mlx_entry(library));
  for (const auto& e : *entries) {
    if (is_file(e)) {
      if (ascii_lower(e.extension().string()) == ".gguf") out.push_back(loose_gguf_entry(e, library));
    } else if (is_dir(e)) {
      add_repo_folder(e, library, out);
    }
  }
  // Records with equal names stay in the order they were added: the root first, then listing
  // order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ModelMetadata& a, const ModelMetadata& b) { return a.name < b.name; });
  return out;
}

std::optional<std::string> find_local_model_copy(const fs::path& root, std::string_view repo_id) {
  const auto dir = local_model_dir_for_repo(root, repo_id);
  if (!dir) return std::nullopt;
  const auto entries = list_dir(*dir);
  if (!entries) return std::nullopt;
  std::optional<std::string> best;
  for (const auto& p : *entries) {
    if (p.extension() != ".gguf") continue;
    std::string text = path_text(p);
    // Keeping the smallest text makes the choice independent of listing order: "a.gguf" wins over
    // "b.gguf" whichever comes first.
    if (!best || text < *best) best = std::move(text);
  }
  return best;
}

LocalValidation validate_local_model_path(const std::string& path) {
  // Checked first so that a partly downloaded file is reported as a download to continue, not as
  // an invalid model.
  if (auto bad = check_downloaded_model(path)) {
    return {false, std::move(bad), std::string(kDownloadUnfinishedCode)};
  }
  // A path that does not exist is not a folder, so it goes to the GGUF check.
  auto bad = is_dir(path) ? check_mlx_model_dir(path) : check_gguf_file(path);
  if (bad) return {false, std::move(bad), std::string(kModelFilesInvalidCode)};
  return {};
}

LocalValidation validate_local_model(const ModelLibrary& library,
                                     const std::optional<std::string>& path) {
  if (!path) return {};
  return library.validate(*path);
}

ModelMetadata model_metadata_from_catalog_entry(const CatalogEntry& entry,
                                                const ModelLibrary& library) {
  ModelMetadata m;
  m.id = std::string(entry.hf_repo);
  m.name = std::string(entry.name);
  m.description = std::string(entry.description);
  m.author = std::string(entry.author);
  m.architecture = "llm";
  m.parameters = parameter_size_label(entry.name);
  m.max_context_length = 8192;
  m.quantization_formats = quantization_formats_for(entry.hf_repo);
  m.tags = entry.tags();
  m.download_url = hub_endpoints_or_builtin().mirror + "/" + m.id;
  m.local_path = find_local_model_copy(library.root, entry.hf_repo);
  // A row with no local copy passes as valid with no error, so not being downloaded does not count
  // as a fault.
  const LocalValidation v = validate_local_model(library, m.local_path);
  m.file_valid = v.file_valid;
  m.file_validation_error = v.error;
  m.file_validation_code = v.code;
  m.hf_repo = m.id;
  std::string joined_tags;
  // Joins the tags into one text with single spaces: "chat" and "mlx" become "chat mlx".
  for (const auto& t : m.tags) joined_tags += (joined_tags.empty() ? "" : " ") + t;
  m.capability = detect_model_capability({m.id, m.name, m.description, joined_tags});
  return m;
}

}  // namespace norvix
