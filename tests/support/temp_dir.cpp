/*
 * Gives tests a private folder and a temporary environment, both undone by destructors. TempHome
 * joins the two by pointing HOME and the XDG folders into its own directory. The free functions
 * write and read whole files in binary mode.
 */
#include "support/temp_dir.h"

#include "support/mlx_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace norvix::test {

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so the buffer must be writable and holds the final path
  // afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "norvix-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv& ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  const char* old = std::getenv(name.c_str());
  // Saved before the change, once per call, even for a name already set.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
  return *this;
}

ScopedEnv::~ScopedEnv() {
  // Newest first: if A was "0" and was set to "1" then "2", this restores "1", then "0". Forward
  // order would leave "1".
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

TempHome::TempHome() {
  const auto& h = dir_.path();
  env_.set("HOME", h.string())
      .set("XDG_DATA_HOME", (h / ".local/share").string())
      .set("XDG_STATE_HOME", (h / ".local/state").string())
      .set("XDG_CACHE_HOME", (h / ".cache").string())
      .set("XDG_CONFIG_HOME", (h / ".config").string())
      .set("XDG_DOWNLOAD_DIR", (h / "Downloads").string());
}

VesmHome::VesmHome() { env().set("VESMAR_PYTHON", test_python()); }

void write_file(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("write failed: " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string, with no error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace norvix::test
