// Model family of a model id or path: the first known family name that the
// trimmed, lower-cased id contains, else "other". Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace norvix {

std::string detect_model_family(std::string_view model_id);

}  // namespace norvix
