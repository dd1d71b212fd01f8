// Any report table as CSV (RFC 4180), by walking its declaration
// (tarn/report/table.hpp): a header line of the fields' names, then a line
// per row with each cell as its column's Csv format writes it, nothing for
// an empty cell. A row costs no allocation beyond the text's own growth.
//
//   std::string csv = detail::table_csv(table::kAttribution, attribution);
#pragma once

#include <cstddef>
#include <string>

#include "tarn/base/text.hpp"
#include "tarn/report/table.hpp"
#include "text_safety.hpp"

namespace tarn_report::detail {

// One cell; `base` is the table's time base, which Microseconds and
// TimeDecimals cells need. Inline for the common cells, plain integers and
// texts, so that a whole card's rows cost little more than hand-written
// appends.
void append_csv_number(std::string& out, const table::Cell& cell, table::Csv csv, const TimeBase* base);

inline void append_csv_cell(std::string& out, const table::Cell& cell, table::Csv csv, const TimeBase* base) {
  switch (cell.kind()) {
    case table::Cell::Kind::Null:
      return;
    case table::Cell::Kind::Unsigned:
      if (csv != table::Csv::Exact) break;
      tarn::text::append_decimal(out, cell.unsigned_value());
      return;
    case table::Cell::Kind::Text:
      append_csv_field(out, cell.text());
      return;
    case table::Cell::Kind::Signed:
    case table::Cell::Kind::Real:
    case table::Cell::Kind::Boolean:
      break;
  }
  append_csv_number(out, cell, csv, base);
}

template <class Record>
void append_table_csv(std::string& out, const table::Table<Record>& declared, const Record& record) {
  const auto fields = table::fields(declared, record);
  const TimeBase* base = declared.time_base != nullptr ? declared.time_base(record) : nullptr;
  std::string name;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (f > 0) out.push_back(',');
    name.clear();
    fields[f].append_name(name, record);
    append_csv_field(out, name);
  }
  out.push_back('\n');
  const std::size_t rows = declared.rows(record);
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t start = out.size();
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (f > 0) out.push_back(',');
      append_csv_cell(out, fields[f].read(record, row), fields[f].column->csv, base);
    }
    out.push_back('\n');
    // Room for the rest at the first row's length and an eighth more, so
    // that a card's rows are not copied as the text doubles.
    if (row == 0) out.reserve(out.size() + (out.size() - start) * (rows - 1) / 8 * 9);
  }
}

template <class Record>
[[nodiscard]] std::string table_csv(const table::Table<Record>& declared, const Record& record) {
  std::string out;
  append_table_csv(out, declared, record);
  return out;
}

}  // namespace tarn_report::detail
