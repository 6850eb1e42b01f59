// Opening a web, mail or telephone address with the desktop's handler (the
// default browser, mail program or dialer).
//
// Only http, https, mailto and tel addresses are opened; anything else (file:,
// javascript:, a bare path, a custom scheme) is refused before any program
// runs. The handler is xdg-open, started from an argv vector with the address
// as one element, bounded by a deadline, its exit status checked.
// Blocking; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace norvix::platform {

// True when the address starts with "http:", "https:", "mailto:" or "tel:" (the
// scheme compared without case) and holds no control character.
bool is_openable_url(std::string_view url);

// Fails with a text naming the refusal, the tool's start failure, its time-out
// or its exit status.
Status<std::string> open_url(std::string_view url);

}  // namespace norvix::platform
