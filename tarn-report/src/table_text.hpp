// Any report table for a terminal, by walking its declaration
// (tarn/report/table.hpp): the columns that declare a terminal title, in
// their order, each cell in its column's TextForm, laid out by
// layout_table. The caller picks the rows (the ten costliest, say).
//
//   std::string text = detail::table_text(table::kSummary, summary);
#pragma once

#include <cstddef>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/report/table.hpp"
#include "text_table.hpp"

namespace tarn_report::detail {

// One cell in `form`; `absent` stands for an empty cell.
[[nodiscard]] std::string text_cell(const table::Cell& cell, table::TextForm form, const TimeBase* base,
                                    std::string_view absent);

template <class Record>
[[nodiscard]] std::string table_text(const table::Table<Record>& declared, const Record& record,
                                     std::span<const std::size_t> rows, std::string_view absent = "") {
  std::vector<const table::Column<Record>*> shown;
  std::vector<Column> columns;
  for (const auto& column : declared.columns) {
    if (column.text.form == table::TextForm::Hidden) continue;
    shown.push_back(&column);
    columns.push_back({column.text.title, column.text.form != table::TextForm::Name});
  }
  const TimeBase* base = declared.time_base != nullptr ? declared.time_base(record) : nullptr;
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const std::size_t row : rows) {
    auto& line = cells.emplace_back();
    line.reserve(shown.size());
    for (const auto* column : shown)
      line.push_back(text_cell(column->read(record, row), column->text.form, base, absent));
  }
  return layout_table(columns, cells);
}

// Every row, in order.
template <class Record>
[[nodiscard]] std::string table_text(const table::Table<Record>& declared, const Record& record) {
  std::vector<std::size_t> rows(declared.rows(record));
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  return table_text(declared, record, rows);
}

}  // namespace tarn_report::detail
