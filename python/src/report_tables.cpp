/*
 * Turns a column's typed cells into the Python value pandas receives. The constructor allocates
 * the one buffer that the declared type needs, plus a mask where the value itself cannot show
 * emptiness. Then set writes one row at a time, and finish moves the buffers out, so no set may
 * follow it. The type fixed at construction steers all three steps.
 */
#include "report_tables.hpp"

#include <limits>
#include <string_view>

#include "numpy_column.hpp"

namespace tarn_python {

namespace py = pybind11;
using tarn_report::table::Cell;
using tarn_report::table::Type;

// The capitalised names are pandas' masked dtypes. They must agree with finish, which returns a
// (values, mask) pair for exactly the types renamed here.
const char* dtype_name(Type type, bool nullable) noexcept {
  switch (type) {
    case Type::UInt32:
      return nullable ? "UInt32" : "uint32";
    case Type::UInt64:
      return nullable ? "UInt64" : "uint64";
    case Type::Int64:
      return nullable ? "Int64" : "int64";
    case Type::Real:
      return "float64";  // NaN where empty
    case Type::Boolean:
      return nullable ? "boolean" : "bool";
    case Type::Text:
      break;
  }
  return "object";
}

ColumnBuilder::ColumnBuilder(Type type, bool nullable, tarn_report::table::Csv csv, std::size_t rows,
                             const tarn_report::TimeBase* base)
    : type_(type), nullable_(nullable), csv_(csv), base_(base) {
  switch (type) {
    case Type::UInt32:
      u32_ = Column<std::uint32_t>(rows);
      break;
    case Type::UInt64:
      u64_ = Column<std::uint64_t>(rows);
      break;
    case Type::Int64:
      i64_ = Column<std::int64_t>(rows);
      break;
    case Type::Real:
      real_ = Column<double>(rows);
      break;
    case Type::Boolean:
      flag_ = Column<bool>(rows);
      break;
    case Type::Text:
      text_ = py::list(rows);
      break;
  }
  if (nullable && type != Type::Real && type != Type::Text) mask_ = Column<bool>(rows);
}

void ColumnBuilder::set(std::size_t row, const Cell& cell) {
  const bool empty = cell.null();
  if (mask_.size != 0) mask_.data[row] = empty;
  // Both signs travel as 64 unsigned bits: a signed -5 becomes 2^64 - 5 here, and the Int64 case
  // casts it back to -5. As a lambda it reads the cell only when an integer case calls it for a
  // cell that is not empty.
  const auto integer = [&cell]() -> std::uint64_t {
    return cell.kind() == Cell::Kind::Signed ? static_cast<std::uint64_t>(cell.signed_value()) : cell.unsigned_value();
  };
  switch (type_) {
    case Type::UInt32:
      u32_.data[row] = empty ? 0 : static_cast<std::uint32_t>(integer());
      return;
    case Type::UInt64:
      u64_.data[row] = empty ? 0 : integer();
      return;
    case Type::Int64:
      i64_.data[row] = empty ? 0 : static_cast<std::int64_t>(integer());
      return;
    case Type::Real:
      real_.data[row] =
          empty ? std::numeric_limits<double>::quiet_NaN() : tarn_report::table::real_value(cell, csv_, base_);
      return;
    case Type::Boolean:
      // Emptiness is tested first, so boolean() is not called on an empty cell. The row then holds
      // false, and only the mask tells it from a real false.
      flag_.data[row] = !empty && cell.boolean();
      return;
    case Type::Text:
      // The caster of std::string: invalid UTF-8 raises as a string would.
      text_[row] = empty ? py::none() : py::cast(cell.text());
      return;
  }
}

py::object ColumnBuilder::finish() {
  py::object values;
  switch (type_) {
    case Type::UInt32:
      values = numpy_column(std::move(u32_));
      break;
    case Type::UInt64:
      values = numpy_column(std::move(u64_));
      break;
    case Type::Int64:
      values = numpy_column(std::move(i64_));
      break;
    case Type::Real:
      values = numpy_column(std::move(real_));
      break;
    case Type::Boolean:
      values = numpy_column(std::move(flag_));
      break;
    case Type::Text:
      return std::move(text_);
  }
  // These columns mark emptiness inside the values, as NaN, or cannot be empty, so they go out
  // without a mask.
  if (!nullable_ || type_ == Type::Real) return values;
  return py::make_tuple(values, numpy_column(std::move(mask_)));
}

}  // namespace tarn_python
