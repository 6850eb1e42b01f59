#include "server/picture_size.h"

namespace norvix {
namespace {

std::uint32_t byte_at(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }
std::uint32_t be16(std::string_view b, std::size_t i) { return byte_at(b, i) << 8 | byte_at(b, i + 1); }
std::uint32_t le16(std::string_view b, std::size_t i) { return byte_at(b, i) | byte_at(b, i + 1) << 8; }
std::uint32_t le24(std::string_view b, std::size_t i) { return le16(b, i) | byte_at(b, i + 2) << 16; }
std::uint32_t le32(std::string_view b, std::size_t i) { return le16(b, i) | le16(b, i + 2) << 16; }
std::uint32_t be32(std::string_view b, std::size_t i) { return be16(b, i) << 16 | be16(b, i + 2); }

bool is_webp(std::string_view b) { return b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP"; }

std::optional<PictureSize> png_size(std::string_view b) {
  // The signature, then the IHDR chunk: length, type, width, height.
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
  return PictureSize{be32(b, 16), be32(b, 20)};
}

std::optional<PictureSize> gif_size(std::string_view b) {
  if (b.size() < 10) return std::nullopt;
  return PictureSize{le16(b, 6), le16(b, 8)};
}

std::optional<PictureSize> bmp_size(std::string_view b) {
  if (b.size() < 18) return std::nullopt;
  const std::uint32_t header = le32(b, 14);
  if (header == 12) {  // the OS/2 core header: 16-bit sizes
    if (b.size() < 22) return std::nullopt;
    return PictureSize{le16(b, 18), le16(b, 20)};
  }
  if (header < 40 || b.size() < 26) return std::nullopt;
  const auto width = static_cast<std::int32_t>(le32(b, 18));
  const auto height = static_cast<std::int32_t>(le32(b, 22));
  // A negative height stores the rows top to bottom.
  if (width < 0 || height == INT32_MIN) return std::nullopt;
  return PictureSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height < 0 ? -height : height)};
}

std::optional<PictureSize> webp_size(std::string_view b) {
  if (b.size() < 30) return std::nullopt;
  const auto chunk = b.substr(12, 4);
  if (chunk == "VP8X") return PictureSize{le24(b, 24) + 1, le24(b, 27) + 1};
  if (chunk == "VP8L") {
    if (byte_at(b, 20) != 0x2f) return std::nullopt;
    const std::uint32_t bits = le32(b, 21);
    return PictureSize{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  if (chunk == "VP8 ") {
    if (b.substr(23, 3) != "\x9d\x01\x2a") return std::nullopt;
    return PictureSize{le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff};
  }
  return std::nullopt;
}

// Start-of-frame markers: every 0xC0-0xCF but DHT (C4), JPG (C8) and DAC (CC).
bool is_frame_marker(std::uint32_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

std::optional<PictureSize> jpeg_size(std::string_view b) {
  std::size_t at = 2;
  while (at < b.size()) {
    if (byte_at(b, at) != 0xFF) return std::nullopt;
    while (at < b.size() && byte_at(b, at) == 0xFF) ++at;  // fill bytes
    if (at >= b.size()) return std::nullopt;
    const std::uint32_t marker = byte_at(b, at++);
    // Markers without a segment.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end, or scan data before any frame header
    if (at + 2 > b.size()) return std::nullopt;
    const std::uint32_t length = be16(b, at);
    if (length < 2) return std::nullopt;
    if (is_frame_marker(marker)) {
      if (length < 7 || at + 7 > b.size()) return std::nullopt;
      return PictureSize{be16(b, at + 5), be16(b, at + 3)};
    }
    at += length;
  }
  return std::nullopt;
}

}  // namespace

bool is_jpeg(std::string_view b) { return b.starts_with("\xff\xd8\xff"); }

std::optional<PictureSize> picture_size(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return png_size(b);
  if (is_jpeg(b)) return jpeg_size(b);
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return gif_size(b);
  if (is_webp(b)) return webp_size(b);
  if (b.starts_with("BM")) return bmp_size(b);
  return std::nullopt;
}

}  // namespace norvix
