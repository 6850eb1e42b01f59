// The official Hub's built-in host name and the university mirror's addresses,
// which the Hub endpoints setting does not cover. Shared by the allow-list,
// mirror URL rewriting and download planning. Constants only.
#pragma once

#include <string_view>

namespace norvix {

inline constexpr std::string_view kHubDomain = "huggingface.co";
inline constexpr std::string_view kUniversityMirrorHost = "mirror.sjtu.edu.cn";

// The university mirror's Hub prefix in both schemes (no trailing slash).
inline constexpr std::string_view kUniversityMirrorPrefixHttps = "https://mirror.sjtu.edu.cn/hugging-face";
inline constexpr std::string_view kUniversityMirrorPrefixHttp = "http://mirror.sjtu.edu.cn/hugging-face";

}  // namespace norvix
