// Any report table as CSV (RFC 4180), by walking its declaration
// (tarn/report/table.hpp): a header line of the fields' names, then a line
// per row with each cell as its column's Csv format writes it, nothing for
// an empty cell. A row costs no allocation beyond the text's own growth.
//
//   std::string csv = detail::table_csv(table::kAttribution, attribution);
#pragma once

#include <cstddef>
#include <string>

#include "tarn/report/table.hpp"
#include "text_safety.hpp"

namespace tarn_report::detail {

// One cell; `base` is the table's time base, which Microseconds and
// TimeDecimals cells need.
void append_csv_cell(std::string& out, const table::Cell& cell, table::Csv csv, const TimeBase* base);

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
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (f > 0) out.push_back(',');
      append_csv_cell(out, fields[f].read(record, row), fields[f].column->csv, base);
    }
    out.push_back('\n');
  }
}

template <class Record>
[[nodiscard]] std::string table_csv(const table::Table<Record>& declared, const Record& record) {
  std::string out;
  append_table_csv(out, declared, record);
  return out;
}

}  // namespace tarn_report::detail
