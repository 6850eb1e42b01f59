/*
 * Turns an image reference from a chat message into a base64 file part, or into an error detail
 * returned as a value. The prefix of the reference decides the route: a data URL is parsed in
 * place, while a local path is resolved under a configured root and then read through one
 * descriptor. Local reads also take the bytes attached so far, so the total limit is applied
 * before any file content is loaded.
 */
#include "server/image_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/base64.h"
#include "base/text.h"
#include "server/chat_rules.h"
#include "server/inference_limits.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using Out = std::variant<IpcFilePart, ErrorDetail>;

ErrorDetail image_error(std::string message) {
  return ErrorDetail{std::move(message), "invalid_request_error", "messages", "invalid_image_input"};
}

// Expects the caller to have matched the "data:" prefix, whose five characters are cut off
// unchecked.
Out from_data_url(const std::string& url) {
  const std::string rest = url.substr(5);
  const auto comma = rest.find(',');
  if (comma == std::string::npos) return image_error("invalid data URL image format");
  const std::string header = rest.substr(0, comma);
  std::string payload = rest.substr(comma + 1);
  if (ascii_lower(header).find(";base64") == std::string::npos) {
    return image_error("data URL image must be base64 encoded");
  }
  // The media type ends at the first semicolon, which the base64 test above guarantees:
  // "image/png;x=1;base64" gives "image/png", and ";base64" gives an empty type that becomes JPEG.
  std::string mime(trim(std::string_view(header).substr(0, header.find(';'))));
  if (mime.empty()) mime = "image/jpeg";
  if (!ascii_lower(mime).starts_with("image/")) return image_error("only image/* data URLs are supported");
  // Decoding serves only as a validity test; the part carries base64 text, as it does for local
  // files.
  if (!base64_decode(payload)) return image_error("invalid base64 payload in data URL image");
  return IpcFilePart{"image", std::move(mime), std::move(payload), std::nullopt};
}

struct MimeRow {
  std::string_view ext;
  std::string_view mime;
};
// Keys are lower case without the dot, the form mime_for looks up; an extension not listed here,
// "jpg" included, is reported as image/jpeg.
constexpr std::array<MimeRow, 5> kImageMimes{{
    {"png", "image/png"}, {"webp", "image/webp"}, {"gif", "image/gif"}, {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
}};

std::string mime_for(const fs::path& path) {
  std::string ext = ascii_lower(path.extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  for (const auto& row : kImageMimes) {
    if (row.ext == ext) return std::string(row.mime);
  }
  return "image/jpeg";
}

// Compares whole path components, so root /srv/img holds /srv/img/a.png but not /srv/img2/a.png,
// which a plain string prefix would accept. Links and ".." are not resolved here, so both paths
// must already be canonical.
bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Reads a confined, regular file of bounded size through one descriptor, so
// what was checked is what is read.
Out read_confined(const fs::path& root, const fs::path& canonical, std::uint64_t attached_before) {
  // O_NOFOLLOW makes the open fail if the last component has become a symlink since it was
  // resolved. O_NONBLOCK keeps a FIFO without a writer from hanging the open before the file type
  // is checked.
  const int fd = ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return image_error(std::string("failed to read local image: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return image_error(std::string("failed to read local image: ") + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return image_error("failed to read local image: not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxLocalImageBytes) return image_error("local image file is too large (over 48 MiB)");
  // An unsigned sum that wraps ends up below `size`; it is then replaced by the largest value, so
  // an overflow cannot pass as a small total.
  const std::uint64_t total = attached_before + size < size ? UINT64_MAX : attached_before + size;
  if (auto refusal = attachment_total_error(total)) return std::move(*refusal);
  // The descriptor's own path must still lie under the root (a rename between
  // the check and the open cannot move the read outside it).
  std::error_code ec;
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (!ec && !inside(root, opened)) {
    return image_error("local image path is outside VESMAR_HTTP_IMAGE_LOCAL_ROOT");
  }
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so it repeats until the size from fstat is reached.
  // A file that shrinks ends the loop early and the buffer is trimmed; bytes appended meanwhile
  // are not read, which keeps the checked limits valid.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return image_error(std::string("failed to read local image: ") + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (bytes.empty()) return image_error("local image file is empty");
  std::optional<std::string> name;
  if (canonical.has_filename()) name = canonical.filename().string();
  return IpcFilePart{"image", mime_for(canonical), base64_encode(bytes), std::move(name)};
}

Out from_local_path(const std::string& url, std::uint64_t attached_before) {
  const char* root_env = std::getenv("VESMAR_HTTP_IMAGE_LOCAL_ROOT");
  const std::string root_text = root_env ? std::string(trim(root_env)) : std::string();
  if (root_text.empty()) {
    return image_error("local image paths are disabled; set VESMAR_HTTP_IMAGE_LOCAL_ROOT to enable");
  }
  std::error_code ec;
  // The root is canonicalised too, since a symlink in it would make the component comparison with
  // the resolved image path fail.
  const fs::path root = fs::canonical(root_text, ec);
  if (ec) return image_error("invalid local image root: " + ec.message());
  std::string path_text = url.starts_with("file://") ? url.substr(7) : url;
  // Relative paths start at the root, not at the working directory: with root /srv/img, "./a.png"
  // resolves to /srv/img/a.png, while "../a.png" resolves outside it and is refused below.
  fs::path path = path_text.starts_with("/") ? fs::path(path_text) : root / path_text;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return image_error("failed to resolve local image path: " + ec.message());
  if (!inside(root, canonical)) {
    return image_error("local image path is outside VESMAR_HTTP_IMAGE_LOCAL_ROOT");
  }
  return read_confined(root, canonical, attached_before);
}

}  // namespace

// A total equal to the limit passes. Above it, the wording comes from the shared request check,
// with a fixed text in case that check reports nothing.
std::optional<ErrorDetail> attachment_total_error(std::uint64_t attachment_bytes) {
  if (attachment_bytes <= kMaxAttachmentBytes) return std::nullopt;
  auto refusal = check_chat_request_limits(0, 0, attachment_bytes);
  return messages_error(std::move(refusal).value_or("attachments too large"), "messages", "chat_payload_too_large");
}

std::variant<IpcFilePart, ErrorDetail> image_url_to_file_part(const std::string& url, std::uint64_t attached_before) {
  if (url.starts_with("data:")) return from_data_url(url);
  // A bare name such as "a.png" matches no prefix and ends as an unsupported scheme; relative
  // paths need "./" or "../".
  if (url.starts_with("file://") || url.starts_with("/") || url.starts_with("./") ||
      url.starts_with("../")) {
    return from_local_path(url, attached_before);
  }
  if (url.starts_with("http://") || url.starts_with("https://")) {
    return image_error("remote image URLs are not enabled in v1; use data: URL or local controlled path");
  }
  return image_error("unsupported image URL scheme");
}

}  // namespace norvix
