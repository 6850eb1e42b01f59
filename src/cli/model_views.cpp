/*
 * Filters model rows by a query and writes them as plain text, either as a table with padded
 * columns or as a short search listing. Table cells are first cut and then padded by the
 * code-point helpers, so long ids and names cannot push later columns out of place. The functions
 * keep no state and take the rows in the order given.
 */
#include "cli/model_views.h"

#include "base/text.h"
#include "cli/table_text.h"

namespace norvix::cli {
namespace {

// With limit equal to width, the result has exactly `width` code points: a 30-code-point name in
// the 28-wide column becomes 27 code points and "…".
std::string cell(const std::string& text, std::size_t width, std::size_t limit) {
  return pad_right(cut_text(text, limit), width);
}

}  // namespace

bool model_matches_query(const ModelRow& row, const std::string& query) {
  // The same case folding as model aliases, so "ÉCLAIR" finds "éclair".
  const std::string q = unicode_lower(query);
  for (const std::string* field : {&row.id, &row.name, &row.description}) {
    if (contains(unicode_lower(*field), q)) return true;
  }
  // A row without a repo is searched as empty text, so a non-empty query cannot match it here.
  return contains(unicode_lower(row.hf_repo.value_or("")), q);
}

void print_model_table(const std::vector<ModelRow>& rows, std::ostream& out) {
  out << pad_right("ID / Repo", 42) << " " << pad_right("名称", 28) << " " << pad_right("校验", 8) << " 本机路径\n";
  out << std::string(120, '-') << "\n";
  for (const auto& r : rows) {
    out << cell(r.id, 42, 42) << " " << cell(r.name, 28, 28) << " " << pad_right(r.file_valid ? "ok" : "!", 8) << " "
        << (r.local_path ? cut_text(*r.local_path, 48) : "-") << "\n";
    if (r.file_validation_error) out << "    ⚠ " << *r.file_validation_error << "\n";
  }
  if (rows.empty()) {
    out << "（无匹配项。使用 `vesm model download <id>` 下载，或 `vesm model search <词>` 浏览目录。）\n";
  }
}

void print_search_results(const std::string& query, const std::vector<ModelRow>& rows, std::ostream& out) {
  out << "共 " << rows.size() << " 条（关键词: " << query << "）\n";
  for (std::size_t i = 0; i < rows.size() && i < kSearchLinesShown; ++i) {
    const auto& r = rows[i];
    out << "  " << r.id << " | " << cut_text(r.name, 40) << " | local: "
        << (r.local_path ? cut_text(*r.local_path, 50) : "-") << "\n";
  }
  // The test also guards the unsigned subtraction, which would wrap for shorter lists; 53 rows
  // report 3 left out.
  if (rows.size() > kSearchLinesShown) out << "  … 另有 " << rows.size() - kSearchLinesShown << " 条未显示\n";
}

}  // namespace norvix::cli
