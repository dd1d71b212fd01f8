// Any report table as a JSON array, by walking its declaration
// (tarn/report/table.hpp): one object per row, its fields' names as keys
// in column order, each cell exact: null where empty, integers as
// integers, reals in the shortest form that reads back, flags as true and
// false, texts as strings. Microseconds cells hold whole cycles, written
// as such.
//
//   json.literal_key("tiles");
//   detail::append_table_json(json, table::kWhatIfTiles, what_if);
#pragma once

#include <cstddef>
#include <string>

#include "json_number.hpp"
#include "tarn/io/json_writer.hpp"
#include "tarn/report/table.hpp"

namespace tarn_report::detail {

inline void append_json_cell(tarn_io::JsonWriter& json, const table::Cell& cell) {
  switch (cell.kind()) {
    case table::Cell::Kind::Null:
      json.null();
      return;
    case table::Cell::Kind::Unsigned:
      json.number(cell.unsigned_value());
      return;
    case table::Cell::Kind::Signed:
      json.value_text(std::to_string(cell.signed_value()));
      return;
    case table::Cell::Kind::Real:
      json.value_text(json_number(cell.real()));
      return;
    case table::Cell::Kind::Boolean:
      json.boolean(cell.boolean());
      return;
    case table::Cell::Kind::Text:
      static_cast<void>(json.string(cell.text()));
      return;
  }
}

template <class Record>
void append_table_json(tarn_io::JsonWriter& json, const table::Table<Record>& declared, const Record& record) {
  const auto fields = table::fields(declared, record);
  std::string name;
  json.start_array();
  const std::size_t rows = declared.rows(record);
  for (std::size_t row = 0; row < rows; ++row) {
    json.start_object();
    for (const auto& field : fields) {
      name.clear();
      field.append_name(name, record);
      static_cast<void>(json.key(name));
      append_json_cell(json, field.read(record, row));
    }
    json.end_object();
  }
  json.end_array();
}

}  // namespace tarn_report::detail
