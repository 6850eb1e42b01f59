// JSON answers of the command line. Header-only; any thread.
#pragma once

#include <ostream>

namespace norvix::cli {

// Writes a JSON answer two-space indented, then a line break. Stored text that
// is not valid UTF-8 prints as U+FFFD instead of aborting the command.
template <class Json>
void print_json(std::ostream& out, const Json& value) {
  out << value.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

}  // namespace norvix::cli
