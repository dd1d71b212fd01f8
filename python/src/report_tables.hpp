// Report tables, as tarn-report declares them (tarn/report/table.hpp), in
// the form pandas takes: per column its name, its dtype's name and its
// values. A column is a NumPy array of its declared dtype; a nullable
// integer or flag column is (values, mask) for pandas' masked arrays; a
// nullable real holds NaN where empty; text is a list of str (None where
// empty). The dtypes come from the declarations, so the Python layer keeps
// no list of its own.
//
//   py::list columns = tarn_python::table_columns(tarn_report::table::kAttribution, attribution);
//   // [("tile", "uint64", array), ..., ("paired", "bool", array)]
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

#include "capture_tables.hpp"
#include "tarn/report/table.hpp"

namespace tarn_python {

// pandas' name of a column's dtype: "uint32", "uint64", "int64",
// "float64", "bool", "object"; "UInt32", "UInt64", "Int64" and "boolean"
// for columns that can be empty.
[[nodiscard]] const char* dtype_name(tarn_report::table::Type type, bool nullable) noexcept;

// One column, filled cell by cell into a buffer of its dtype.
class ColumnBuilder {
 public:
  ColumnBuilder(tarn_report::table::Type type, bool nullable, tarn_report::table::Csv csv, std::size_t rows,
                const tarn_report::TimeBase* base);
  void set(std::size_t row, const tarn_report::table::Cell& cell);
  // The values as the header says; the builder is spent.
  [[nodiscard]] pybind11::object finish();

 private:
  tarn_report::table::Type type_;
  bool nullable_;
  tarn_report::table::Csv csv_;
  const tarn_report::TimeBase* base_;
  Column<std::uint32_t> u32_;
  Column<std::uint64_t> u64_;
  Column<std::int64_t> i64_;
  Column<double> real_;
  Column<bool> flag_;
  Column<bool> mask_;
  pybind11::list text_;
};

template <class Record>
[[nodiscard]] pybind11::list table_columns(const tarn_report::table::Table<Record>& declared, const Record& record) {
  const std::size_t rows = declared.rows(record);
  const tarn_report::TimeBase* base = declared.time_base != nullptr ? declared.time_base(record) : nullptr;
  pybind11::list out;
  std::string name;
  for (const auto& field : tarn_report::table::fields(declared, record)) {
    const auto& column = *field.column;
    ColumnBuilder builder(column.type, column.nullable, column.csv, rows, base);
    for (std::size_t row = 0; row < rows; ++row) builder.set(row, field.read(record, row));
    name.clear();
    field.append_name(name, record);
    out.append(pybind11::make_tuple(name, dtype_name(column.type, column.nullable), builder.finish()));
  }
  return out;
}

// A table's columns without a record: (name, dtype, doc) each, a family
// of columns under its name's prefix.
template <class Record>
[[nodiscard]] pybind11::list table_schema(const tarn_report::table::Table<Record>& declared) {
  pybind11::list out;
  for (const auto& column : declared.columns) {
    out.append(pybind11::make_tuple(column.name, dtype_name(column.type, column.nullable), column.doc));
  }
  return out;
}

}  // namespace tarn_python
