#include "inference/import_check_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "inference/venv_probes.h"
#include "platform/replace_file.h"
#include "platform/small_file.h"

namespace norvix {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMemoryBytes = 64 * 1024;

// "size mtime-seconds mtime-nanoseconds" of a path, or empty when it is missing.
std::string stat_text(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + " " +
         std::to_string(st.st_mtim.tv_nsec);
}

// <prefix>/lib/python3.*/{site,dist}-packages of the interpreter's prefix (the
// folder above its bin/), and the user's own package folders.
std::vector<fs::path> package_folders(const fs::path& python) {
  std::vector<fs::path> roots = {python.parent_path().parent_path() / "lib"};
  if (const char* home = std::getenv("HOME"); home && *home) roots.push_back(fs::path(home) / ".local" / "lib");
  std::vector<fs::path> out;
  for (const auto& root : roots) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().filename().string().starts_with("python3")) continue;
      for (const char* name : {"site-packages", "dist-packages"}) {
        if (fs::is_directory(it->path() / name, ec)) out.push_back(it->path() / name);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

nlohmann::json read_memory(const fs::path& file) {
  const auto text = platform::read_small_file_or_none(file, kMaxMemoryBytes);
  if (!text) return nlohmann::json::object();
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  return doc.is_object() ? doc : nlohmann::json::object();
}

void write_memory(const fs::path& file, const nlohmann::json& doc) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // A memory that cannot be written is checked again next time.
  if (!ec) (void)platform::replace_file(file, doc.dump());
}

}  // namespace

std::optional<std::string> python_environment_fingerprint(const std::string& python) {
  std::error_code ec;
  const fs::path interpreter = fs::canonical(python, ec);
  if (ec) return std::nullopt;
  std::string text = interpreter.string() + "\n" + stat_text(interpreter) + "\n";
  const auto folders = package_folders(fs::absolute(python, ec));
  if (folders.empty()) return std::nullopt;
  for (const auto& folder : folders) {
    std::vector<std::string> lines;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      lines.push_back(it->path().filename().string() + " " + stat_text(it->path()));
    if (ec) return std::nullopt;
    // The folders inside the packages the check imports (the packages' own
    // folders are entries above). Adding, removing or replacing a file, which
    // is what an installer does, changes its folder's time, so files need no
    // stat of their own; the iterator knows an entry's type without one.
    for (const char* package : {"mlx", "mlx_lm"}) {
      for (fs::recursive_directory_iterator it(folder / package, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) continue;
        lines.push_back(it->path().lexically_relative(folder).string() + " " + stat_text(it->path()));
      }
      ec.clear();
    }
    std::sort(lines.begin(), lines.end());
    text += folder.string() + " " + stat_text(folder) + "\n";
    for (const auto& line : lines) text += line + "\n";
  }
  return sha256_hex(text);
}

bool imports_mlx_lm_remembered(const std::string& python, const fs::path& memory_file, Millis deadline) {
  const auto before = python_environment_fingerprint(python);
  if (before) {
    const auto memory = read_memory(memory_file);
    const auto it = memory.find(python);
    if (it != memory.end() && it->is_string() && it->get<std::string>() == *before) return true;
  }
  if (!probe_imports_mlx_lm(python, deadline)) return false;
  // Remembered only when nothing changed while the check ran.
  if (before && python_environment_fingerprint(python) == before) {
    auto memory = read_memory(memory_file);
    memory[python] = *before;
    write_memory(memory_file, memory);
  }
  return true;
}

}  // namespace norvix
