#include "server/picture_size.h"

#include <algorithm>
#include <cstring>

namespace norvix {
namespace {

using Size = std::optional<PictureSize>;

std::uint32_t byte_at(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }
std::uint32_t be16(std::string_view b, std::size_t i) { return byte_at(b, i) << 8 | byte_at(b, i + 1); }
std::uint32_t le16(std::string_view b, std::size_t i) { return byte_at(b, i) | byte_at(b, i + 1) << 8; }
std::uint32_t le24(std::string_view b, std::size_t i) { return le16(b, i) | byte_at(b, i + 2) << 16; }
std::uint32_t le32(std::string_view b, std::size_t i) { return le16(b, i) | le16(b, i + 2) << 16; }
std::uint32_t be32(std::string_view b, std::size_t i) { return be16(b, i) << 16 | be16(b, i + 2); }

std::uint32_t saturating_sum(std::uint32_t a, std::uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

// Grows `size` to cover a frame of w x h placed at (x, y).
void cover(PictureSize& size, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  size.width = std::max(size.width, saturating_sum(x, w));
  size.height = std::max(size.height, saturating_sum(y, h));
}

bool same(const PictureSize& a, const PictureSize& b) { return a.width == b.width && a.height == b.height; }

bool is_webp(std::string_view b) { return b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP"; }

// Every chunk up to the end: each header (IHDR) must state the same size,
// and animation frames (fcTL) count with their offsets.
Size png_size(std::string_view b) {
  Size canvas;
  PictureSize frames;
  for (std::size_t at = 8; at + 8 <= b.size();) {
    const std::size_t length = be32(b, at);
    const auto type = b.substr(at + 4, 4);
    const std::size_t available = b.size() - at - 8;
    if (type == "IHDR") {
      if (length < 13 || available < 8) return std::nullopt;
      const PictureSize stated{be32(b, at + 8), be32(b, at + 12)};
      if (canvas && !same(*canvas, stated)) return std::nullopt;
      canvas = stated;
    } else if (type == "fcTL") {
      if (length < 26 || available < 20) return std::nullopt;
      cover(frames, be32(b, at + 20), be32(b, at + 24), be32(b, at + 12), be32(b, at + 16));
    } else if (type == "IEND") {
      break;
    }
    if (length > available) break;  // cut inside this chunk
    at += 8 + length + 4;            // header, data, check sum
  }
  if (!canvas) return std::nullopt;
  cover(*canvas, 0, 0, frames.width, frames.height);
  return canvas;
}

// Past the image data that follows a scan header: the next marker, or the end.
std::size_t after_scan_data(std::string_view b, std::size_t at) {
  while (at < b.size()) {
    const void* found = std::memchr(b.data() + at, 0xFF, b.size() - at);
    if (found == nullptr || static_cast<const char*>(found) + 1 >= b.data() + b.size()) return b.size();
    const std::size_t ff = static_cast<std::size_t>(static_cast<const char*>(found) - b.data());
    const std::uint32_t next = byte_at(b, ff + 1);
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
      at = ff + 2;  // a stuffed 0xFF byte, or a restart marker
    } else if (next == 0xFF) {
      at = ff + 1;  // fill before a marker
    } else {
      return ff;
    }
  }
  return b.size();
}

// Markers followed by a segment that both header readers skip by its length:
// frame headers and tables (C0-CF but C8), scan and table headers (DA-DF),
// application data (E0-EF) and comments (FE).
bool has_segment(std::uint32_t m) {
  return (m >= 0xC0 && m <= 0xCF && m != 0xC8) || (m >= 0xDA && m <= 0xEF) || m == 0xFE;
}

// Start-of-frame markers: every 0xC0-0xCF but DHT (C4), JPG (C8) and DAC (CC).
bool is_frame_marker(std::uint32_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// Every marker up to the end of the image, through the scans: all frame
// headers must state the same size.
Size jpeg_size(std::string_view b) {
  Size frame;
  std::size_t at = 2;
  while (at < b.size()) {
    if (byte_at(b, at) != 0xFF) return std::nullopt;  // bytes where a marker belongs
    while (at < b.size() && byte_at(b, at) == 0xFF) ++at;
    if (at >= b.size()) break;
    const std::uint32_t marker = byte_at(b, at++);
    if (marker >= 0xD0 && marker <= 0xD7) continue;  // restart markers carry nothing
    if (marker == 0xD9) break;                       // end of image
    if (!has_segment(marker)) return std::nullopt;
    if (at + 2 > b.size()) break;
    const std::size_t length = be16(b, at);
    if (length < 2) return std::nullopt;
    if (is_frame_marker(marker)) {
      if (length < 7 || at + 7 > b.size()) return std::nullopt;
      const PictureSize stated{be16(b, at + 5), be16(b, at + 3)};
      if (frame && !same(*frame, stated)) return std::nullopt;
      frame = stated;
    }
    if (marker == 0xDA && !frame) return std::nullopt;  // scan data before any frame header
    if (at + length > b.size()) break;
    at += length;
    if (marker == 0xDA) at = after_scan_data(b, at);
  }
  return frame;
}

// Past the data sub-blocks starting at `at` and their terminator; nullopt when cut.
std::optional<std::size_t> after_sub_blocks(std::string_view b, std::size_t at) {
  while (at < b.size()) {
    const std::size_t n = byte_at(b, at);
    at += 1 + n;
    if (n == 0) return at;
  }
  return std::nullopt;
}

// The logical screen grown by every image descriptor's extent.
Size gif_size(std::string_view b) {
  if (b.size() < 13) return std::nullopt;
  PictureSize size{le16(b, 6), le16(b, 8)};
  const auto colour_table = [](std::uint32_t flags) -> std::size_t {
    return flags & 0x80 ? std::size_t{3} << ((flags & 7) + 1) : 0;
  };
  std::size_t at = 13 + colour_table(byte_at(b, 10));
  while (at < b.size()) {
    const char block = b[at++];
    if (block == ';') break;
    std::optional<std::size_t> next;
    if (block == '!') {
      next = after_sub_blocks(b, at + 1);  // after the extension's label
    } else if (block == ',') {
      if (at + 9 > b.size()) return std::nullopt;
      cover(size, le16(b, at), le16(b, at + 2), le16(b, at + 4), le16(b, at + 6));
      // The local colour table and the code size byte, then the image data.
      next = after_sub_blocks(b, at + 9 + colour_table(byte_at(b, at + 8)) + 1);
    } else {
      return std::nullopt;  // bytes no block starts with
    }
    if (!next) break;
    at = *next;
  }
  return size;
}

// The size in a VP8 or VP8L bitstream's header, from the chunk's data.
Size webp_bitstream_size(std::string_view fourcc, std::string_view data) {
  if (fourcc == "VP8 ") {
    if (data.size() < 10 || data.substr(3, 3) != "\x9d\x01\x2a") return std::nullopt;
    return PictureSize{le16(data, 6) & 0x3fff, le16(data, 8) & 0x3fff};
  }
  if (data.size() < 5 || byte_at(data, 0) != 0x2f) return std::nullopt;
  const std::uint32_t bits = le32(data, 1);
  return PictureSize{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
}

bool is_bitstream(std::string_view fourcc) { return fourcc == "VP8 " || fourcc == "VP8L"; }

// Calls `chunk(fourcc, data)` for each chunk of `b` from `at`; data may be cut
// at the end. False as soon as `chunk` returns false.
template <class F>
bool each_riff_chunk(std::string_view b, std::size_t at, F&& chunk) {
  while (at + 8 <= b.size()) {
    const std::size_t length = le32(b, at + 4);
    if (!chunk(b.substr(at, 4), b.substr(at + 8, length))) return false;
    if (length > b.size() - at - 8) break;
    at += 8 + length + (length & 1);
  }
  return true;
}

// The canvas grown by every frame: the still picture's bitstream, and each
// animation frame's offset and size (and its own bitstream's).
Size webp_size(std::string_view b) {
  if (b.size() < 20) return std::nullopt;
  const auto first = b.substr(12, 4);
  if (first != "VP8X" && !is_bitstream(first)) return std::nullopt;
  PictureSize size;
  const bool read = each_riff_chunk(b, 12, [&](std::string_view fourcc, std::string_view data) {
    if (fourcc == "VP8X") {
      if (data.size() < 10) return false;
      cover(size, 0, 0, le24(data, 4) + 1, le24(data, 7) + 1);
    } else if (is_bitstream(fourcc)) {
      const auto stated = webp_bitstream_size(fourcc, data);
      if (!stated) return false;
      cover(size, 0, 0, stated->width, stated->height);
    } else if (fourcc == "ANMF") {
      if (data.size() < 16) return false;
      const std::uint32_t x = le24(data, 0) * 2;
      const std::uint32_t y = le24(data, 3) * 2;
      cover(size, x, y, le24(data, 6) + 1, le24(data, 9) + 1);
      return each_riff_chunk(data, 16, [&](std::string_view inner, std::string_view bits) {
        if (!is_bitstream(inner)) return true;
        const auto stated = webp_bitstream_size(inner, bits);
        if (stated) cover(size, x, y, stated->width, stated->height);
        return stated.has_value();
      });
    }
    return true;
  });
  if (!read) return std::nullopt;
  return size;
}

// The info header sizes the decoder reads; the OS/2 core header (12) has 16-bit sizes.
constexpr std::uint32_t kBmpHeaders[] = {12, 40, 52, 56, 64, 108, 124};

Size bmp_size(std::string_view b) {
  if (b.size() < 18) return std::nullopt;
  const std::uint32_t header = le32(b, 14);
  if (std::find(std::begin(kBmpHeaders), std::end(kBmpHeaders), header) == std::end(kBmpHeaders) ||
      b.size() < 14 + header) {
    return std::nullopt;
  }
  if (header == 12) return PictureSize{le16(b, 18), le16(b, 20)};
  // Both sizes are unsigned, but a height whose top byte is 0xFF is a
  // negative one: the rows are stored top to bottom.
  const std::uint32_t height = le32(b, 22);
  return PictureSize{le32(b, 18), byte_at(b, 25) == 0xFF ? 0u - height : height};
}

}  // namespace

std::optional<PictureSize> picture_size(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return png_size(b);
  if (b.starts_with("\xff\xd8\xff")) return jpeg_size(b);
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return gif_size(b);
  if (is_webp(b)) return webp_size(b);
  if (b.starts_with("BM")) return bmp_size(b);
  return std::nullopt;
}

}  // namespace norvix
