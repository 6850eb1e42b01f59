/*
 * Shows a path in the desktop's file manager by trying three tools in turn. reveal_in_finder turns
 * the path into a URI and passes it to gdbus, then to dbus-send, stopping at the first that exits
 * with 0. If both fail, open_folder runs xdg-open on the containing folder, and that result
 * decides the answer.
 */
#include "platform/reveal.h"

#include <chrono>
#include <vector>

#include "platform/run_tool.h"

namespace norvix::platform {
namespace fs = std::filesystem;
namespace {

// Applies to each tool separately, so three hanging tools can block for about 30 seconds. It
// exceeds the 5-second reply time-outs given to the D-Bus tools, which therefore normally give up
// by themselves first.
constexpr auto kDbusDeadline = std::chrono::seconds(10);
constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr const char* kShowItems = "org.freedesktop.FileManager1.ShowItems";

// A missing tool, a missed deadline and a non-zero exit all read as false, which sends the caller
// on to its next method.
bool succeeded(const std::vector<std::string>& argv) {
  if (!find_on_path(argv[0])) return false;
  auto out = run_tool(argv, kDbusDeadline);
  return out.ok() && out->exit_code == 0;
}

}  // namespace

std::string file_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string raw = fs::absolute(path).lexically_normal().string();
  std::string out = "file://";
  for (const char ch : raw) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could give a negative index
    // into kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      // High four bits first, then the low four: a space, 0x20, becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Status<std::string> reveal_in_finder(const fs::path& path) {
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) return Err(std::string("路径不存在"));
  const std::string uri = file_uri(path);
  // The quotes around the URI are GVariant syntax. file_uri encodes a quote in the path as %27, so
  // it cannot end the string early.
  if (succeeded({"gdbus", "call", "--session", "--timeout", "5", "--dest", kFileManagerName,
                 "--object-path", kFileManagerPath, "--method", kShowItems, "['" + uri + "']",
                 "''"})) {
    return {};
  }
  if (succeeded({"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                 std::string("--dest=") + kFileManagerName, kFileManagerPath, kShowItems,
                 "array:string:" + uri, "string:"})) {
    return {};
  }
  fs::path full = fs::absolute(path).lexically_normal();
  if (!full.has_filename()) full = full.parent_path();  // "/a/b/" names the folder b
  // "/a/b/" has become "/a/b" by now, so "/a" is opened.
  const fs::path parent = full.has_parent_path() ? full.parent_path() : full;
  // Waited for, like every other opener: a handler that fails is reported,
  // not taken for success.
  auto opened = open_folder(parent);
  if (!opened) return Err(std::move(opened).error());
  if (*opened != 0) return Err("xdg-open: exit status " + std::to_string(*opened));
  return {};
}

Result<int, std::string> open_folder(const fs::path& dir) {
  auto out = run_tool({"xdg-open", dir.string()}, kDbusDeadline);
  if (!out) return Err(std::move(out).error());
  return out->exit_code;
}

}  // namespace norvix::platform
