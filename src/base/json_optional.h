// Optional values in JSON records: a present value as itself, an absent one as
// null. Header-only; pure, safe from any thread.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace norvix {

template <class Json = nlohmann::ordered_json, class T>
Json json_or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace norvix
