// The window's default icon: the program's 32x32 icon (src/shell/icons), its
// PNG decoded when the program is built (tools/png_pixels.py) into RGBA
// pixels, rows top to bottom, alpha not premultiplied.
#pragma once

#include <array>
#include <cstdint>

namespace norvix::shell {

inline constexpr int kWindowIconSide = 32;
extern const std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4> kWindowIconRgba;

}  // namespace norvix::shell
