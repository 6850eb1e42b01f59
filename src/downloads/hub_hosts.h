// Built-in host names and base addresses of the Hub, its default mirror, their
// large-file CDN hosts and the university mirror. Shared by the allow-list,
// mirror URL rewriting and download planning. Constants only.
#pragma once

#include <string_view>

namespace norvix {

inline constexpr std::string_view kHubDomain = "huggingface.co";
inline constexpr std::string_view kMirrorDomain = "hf-mirror.com";
inline constexpr std::string_view kHubCdnHost = "cdn-lfs.huggingface.co";
inline constexpr std::string_view kMirrorCdnHost = "cdn-lfs.hf-mirror.com";
inline constexpr std::string_view kUniversityMirrorHost = "mirror.sjtu.edu.cn";

// Base of the default mirror (scheme and host, no trailing slash).
inline constexpr std::string_view kDefaultMirrorBase = "https://hf-mirror.com";
// The university mirror's Hub prefix in both schemes (no trailing slash).
inline constexpr std::string_view kUniversityMirrorPrefixHttps = "https://mirror.sjtu.edu.cn/hugging-face";
inline constexpr std::string_view kUniversityMirrorPrefixHttp = "http://mirror.sjtu.edu.cn/hugging-face";

}  // namespace norvix
