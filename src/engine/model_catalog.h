// The built-in catalog: sixteen curated GGUF repositories, as constant data.
//
// The table is immutable and may be read from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace norvix {

struct CatalogEntry {
  std::string_view hf_repo;
  std::string_view name;
  std::string_view description;
  std::string_view author;
  std::array<std::string_view, 5> tag_slots;  // unused slots are empty

  std::vector<std::string> tags() const;
};

extern const std::array<CatalogEntry, 16> kBuiltinCatalog;

// The row whose repository id equals `hf_repo` exactly, or null.
const CatalogEntry* find_catalog_entry(std::string_view hf_repo);

}  // namespace norvix
