// The desktop program's compiled configuration: product identity, the one main
// window, its colours and the scheme the embedded front end is served under.
//
// Plain constants fixed at build time; nothing reads them from disk and
// nothing changes them. Safe from any thread. The command line and the
// terminal UI never use them.
#pragma once

#include <cstdint>
#include <string_view>

namespace norvix::shell::config {

// Product identity.
inline constexpr std::string_view kProductName = "Norvix";  // also the window title
inline constexpr std::string_view kVersion = "1.0.6";
inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 0;
inline constexpr int kVersionPatch = 6;
#ifdef NORVIX_VERSION
static_assert(kVersion == NORVIX_VERSION, "the window reports the version the build declares");
#endif
inline constexpr std::string_view kIdentifier = "com.norvix";
inline constexpr std::string_view kPackageName = "tarvel";
inline constexpr std::string_view kPackageDescription = "Norvix — Mac 大模型管理桌面应用";

struct Rgba {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
  std::uint8_t alpha;
};

// Page background of each theme; the dark one also fills the window before the
// page has painted.
inline constexpr Rgba kDarkBackground{12, 14, 17, 255};
inline constexpr Rgba kLightBackground{250, 250, 252, 255};

// The main window, the only one the configuration declares. Sizes are logical
// pixels; the system chooses the position.
struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view url;  // the page shell of the embedded front end
  int width;
  int height;
  int min_width;
  int min_height;
  bool resizable;
  bool hidden_title;  // the page's top bar, not a title text, identifies the window
  Rgba background;
};

inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .title = kProductName,
    .url = "index.html",
    .width = 1400,
    .height = 900,
    .min_width = 1024,
    .min_height = 768,
    .resizable = true,
    .hidden_title = true,
    .background = kDarkBackground,
};

// The embedded front end is served as <kScheme>://<kHost>/<path>.
inline constexpr std::string_view kScheme = "norvix";
inline constexpr std::string_view kHost = "app";
inline constexpr std::string_view kAppOrigin = "norvix://app";
inline constexpr std::string_view kStartUrl = "norvix://app/";

// The one capability in force (see permissions.h); pages carry no
// content-security policy.
inline constexpr std::string_view kCapability = "default";

}  // namespace norvix::shell::config
