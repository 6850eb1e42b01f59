// How the `model` commands print models: the local-model table, the query
// filter and the search listing. They read only the fields shown here, so a
// row is built from whatever record the model layer answers.
// Pure functions apart from writing to `out`.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace norvix::cli {

struct ModelRow {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> hf_repo;
  std::optional<std::string> local_path;
  bool file_valid = true;
  std::optional<std::string> file_validation_error;
};

// True when the id, name, description or hf_repo contains the query, both
// lower-cased the way model aliases are (unicode_lower).
bool model_matches_query(const ModelRow& row, const std::string& query);

// Header, 120 "-", one line per row (plus a warning line after an invalid
// one), or the hint line when there are no rows.
void print_model_table(const std::vector<ModelRow>& rows, std::ostream& out);

// "共 N 条（关键词: q）", at most 50 result lines, then the count of the rest.
void print_search_results(const std::string& query, const std::vector<ModelRow>& rows, std::ostream& out);

inline constexpr std::size_t kSearchLinesShown = 50;

}  // namespace norvix::cli
