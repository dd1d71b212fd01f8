/*
 * Gathers SQL rows by column and picks each column's dtype once all its values are in. First begin
 * sets up the columns, then row appends to plain C++ vectors, and take checks which kinds of value
 * occurred, builds the Python objects and empties the store. A declared type decides only where a
 * column holds nothing but nulls or has no rows.
 */
#include "sql_columns.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace py = pybind11;

namespace tarn_python {

using Kind = tarn_sql::Value::Kind;

// Clearing first drops an earlier statement's rows, so take hands out only the statement begun
// last.
void SqlColumns::begin(std::span<const tarn_sql::ResultColumn> columns) {
  columns_.clear();
  for (const auto& column : columns) {
    columns_.push_back({.name = std::string(column.name), .declared_type = std::string(column.declared_type)});
  }
}

void SqlColumns::row(std::span<const tarn_sql::Value> values) {
  for (std::size_t c = 0; c < values.size() && c < columns_.size(); ++c) {
    Kept& kept = columns_[c];
    const tarn_sql::Value& value = values[c];
    kept.kinds.push_back(value.kind);
    kept.integers.push_back(value.integer);
    // Integers are kept as doubles too, so a column of 1 and 2.5 can be filled from reals alone,
    // as 1.0 and 2.5.
    kept.reals.push_back(value.kind == Kind::Integer ? static_cast<double>(value.integer) : value.real);
    if (value.kind == Kind::Text || value.kind == Kind::Blob) kept.bytes.append(value.bytes);
    // Pushed for every kind of value, so that ends stays aligned with kinds. The cells "ab", null,
    // "c" give bytes "abc" and ends 2, 2, 3, and row 2 is then the one byte from offset 2.
    kept.ends.push_back(kept.bytes.size());
  }
}

namespace {

py::object text_of(std::string_view bytes) {
  // With "replace", invalid UTF-8 becomes replacement characters instead of raising. The call
  // returns a new reference, which reinterpret_steal takes over without adding another.
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

}  // namespace

py::list SqlColumns::take() {
  py::list out;
  for (Kept& kept : columns_) {
    const std::size_t rows = kept.kinds.size();
    const auto has = [&](Kind kind) { return std::ranges::find(kept.kinds, kind) != kept.kinds.end(); };
    const bool nulls = has(Kind::Null);
    const bool integers = has(Kind::Integer);
    const bool reals = has(Kind::Real);
    const bool texts = has(Kind::Text);
    const bool blobs = has(Kind::Blob);
    const auto bytes_at = [&](std::size_t r) {
      const std::size_t begin = r == 0 ? 0 : kept.ends[r - 1];
      return std::string_view(kept.bytes).substr(begin, kept.ends[r] - begin);
    };
    std::string type = kept.declared_type;
    // The parameter is unsigned char because toupper is undefined for negative values other than
    // EOF, which a plain char above 127 can be.
    std::ranges::transform(type, type.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const bool numbers_only = !texts && !blobs;
    // Values outrank the declaration: integers in a column declared REAL still give int64. A
    // column of nulls alone declared "integer" becomes Int64 with every row masked; one declared
    // "INT" matches neither name and becomes object.
    const bool integer_column = numbers_only && !reals && (integers || type == "INTEGER");
    const bool real_column = numbers_only && (reals || (!integers && type == "REAL"));
    if (integer_column) {
      py::array_t<std::int64_t> values(static_cast<py::ssize_t>(rows));
      std::ranges::copy(kept.integers, values.mutable_data());
      if (nulls) {
        py::array_t<bool> mask(static_cast<py::ssize_t>(rows));
        for (std::size_t r = 0; r < rows; ++r) mask.mutable_data()[r] = kept.kinds[r] == Kind::Null;
        out.append(py::make_tuple(kept.name, "Int64", py::make_tuple(values, mask)));
      } else {
        out.append(py::make_tuple(kept.name, "int64", values));
      }
    } else if (real_column) {
      py::array_t<double> values(static_cast<py::ssize_t>(rows));
      for (std::size_t r = 0; r < rows; ++r) {
        values.mutable_data()[r] =
            kept.kinds[r] == Kind::Null ? std::numeric_limits<double>::quiet_NaN() : kept.reals[r];
      }
      out.append(py::make_tuple(kept.name, "float64", values));
    } else {
      py::list values(rows);
      for (std::size_t r = 0; r < rows; ++r) {
        switch (kept.kinds[r]) {
          case Kind::Null:
            values[r] = py::none();
            break;
          case Kind::Integer:
            values[r] = py::int_(kept.integers[r]);
            break;
          case Kind::Real:
            values[r] = py::float_(kept.reals[r]);
            break;
          case Kind::Text:
            values[r] = text_of(bytes_at(r));
            break;
          case Kind::Blob: {
            const auto blob = bytes_at(r);
            values[r] = py::bytes(blob.data(), blob.size());
            break;
          }
        }
      }
      out.append(py::make_tuple(kept.name, "object", values));
    }
  }
  columns_.clear();
  return out;
}

}  // namespace tarn_python
