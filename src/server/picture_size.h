// The width and height of a picture read from its header, for the picture
// formats a chat takes (PNG, JPEG, GIF, WebP, BMP), without decoding a pixel.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvix {

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size the picture's header states, as the worker's picture decoder
// reads it (a GIF's logical screen, a WebP's canvas, a JPEG's first frame
// header); nullopt when the bytes are not one of the five formats or the
// header is cut or malformed. A JPEG's frame header may come after large
// metadata segments: for the first bytes of a JPEG (`is_jpeg`), nullopt may
// only mean that its frame header comes later.
std::optional<PictureSize> picture_size(std::string_view bytes);

bool is_jpeg(std::string_view bytes);

}  // namespace norvix
