// Turning a worker error text ("code|detail") into the message a user reads,
// in English or Chinese. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace norvix {

std::string humanize_mlx_error(std::string_view error_text, bool english);

}  // namespace norvix
