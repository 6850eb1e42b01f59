// The width and height a picture decoder allocates for a picture, read from
// the structure of its bytes for the picture formats a chat takes (PNG, JPEG,
// GIF, WebP, BMP), without decoding a pixel. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvix {

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size the worker's picture decoder will allocate for the whole picture,
// never less: every header that sets a size is read, not only the first one
// (a GIF's screen and every frame's left+width and top+height; every JPEG
// frame header and every PNG header, which must agree; a WebP's canvas and
// every frame; a BMP's header as the decoder reads its signed height).
// nullopt when the bytes are not one of the five formats, when a header that
// sets a size is cut or malformed, or when the structure holds something the
// decoders could read two ways (bytes between GIF blocks or JPEG markers,
// headers that disagree). A picture cut after its headers keeps the size
// they state.
std::optional<PictureSize> picture_size(std::string_view bytes);

}  // namespace norvix
