/*
 * Checks an address against a short list of schemes, then runs xdg-open on it and turns each way
 * that can fail into its own error text.
 */
#include "platform/open_url.h"

#include <array>
#include <chrono>

#include "base/text.h"
#include "platform/run_tool.h"

namespace norvix::platform {

namespace {

constexpr std::array<std::string_view, 4> kOpenableSchemes = {"http", "https", "mailto", "tel"};
// xdg-open hands the address to the browser and returns; a handler that hangs
// must not hold the caller.
constexpr std::chrono::seconds kOpenDeadline{15};

}  // namespace

bool is_openable_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(url.substr(0, colon));
  bool known = false;
  for (std::string_view openable : kOpenableSchemes) known = known || scheme == openable;
  // A scheme with nothing after it is refused: in "tel:" the colon is at 3, and 3 + 1 is the size.
  if (!known || colon + 1 == url.size()) return false;
  for (char c : url) {
    // Without the cast, bytes of UTF-8 text would be negative where char is signed and count as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Status<std::string> open_url(std::string_view url) {
  if (!is_openable_url(url)) {
    return Err(std::string("只能打开 http、https、mailto 或 tel 链接 / only http, https, mailto and tel links can be opened"));
  }
  auto ran = run_tool({"xdg-open", std::string(url)}, kOpenDeadline);
  if (!ran) return Err("xdg-open: " + ran.error());
  if (ran->exit_code != 0) {
    return Err("xdg-open failed with exit status " + std::to_string(ran->exit_code));
  }
  return {};
}

}  // namespace norvix::platform
