/*
 * Turns a report cell into one of SQLite's storage classes, then hands that value on or orders it.
 * sql_scalar makes the choice of class; set_result, bind and compare only switch on the resulting
 * kind, so a query result and a bound parameter made from one cell agree. Texts travel as views,
 * so the characters must outlive the SqlScalar.
 */
#include "sql_value.hpp"

#include <limits>

#include "sqlite_handles.hpp"

namespace tarn_sql::detail {

using tarn_report::table::Cell;
using tarn_report::table::Type;

SqlScalar sql_scalar(const Cell& cell, Type type, tarn_report::table::Csv csv,
                     const tarn_report::TimeBase* base) noexcept {
  SqlScalar out;
  // Null, text and real cells settle their class here, whatever the column's type. Integers and
  // flags go on, as theirs depends on the column.
  switch (cell.kind()) {
    case Cell::Kind::Null:
      return out;
    case Cell::Kind::Text:
      out.kind = SqlScalar::Kind::Text;
      out.text = cell.text();
      return out;
    case Cell::Kind::Real:
      out.kind = SqlScalar::Kind::Real;
      out.real = cell.real();
      return out;
    case Cell::Kind::Unsigned:
    case Cell::Kind::Signed:
    case Cell::Kind::Boolean:
      break;
  }
  // Tested before the integer cases, so that a Real column yields REAL even for a whole number.
  if (type == Type::Real) {
    out.kind = SqlScalar::Kind::Real;
    out.real = tarn_report::table::real_value(cell, csv, base);
    return out;
  }
  if (cell.kind() == Cell::Kind::Signed) {
    out.kind = SqlScalar::Kind::Integer;
    // Signed cells are split off first; flags share the unsigned path below. There 2^63 - 1 stays
    // INTEGER, while 2^63 would not fit an int64 and becomes the double 9223372036854775808.0.
    out.integer = cell.signed_value();
  } else if (cell.unsigned_value() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out.kind = SqlScalar::Kind::Real;
    out.real = static_cast<double>(cell.unsigned_value());
  } else {
    out.kind = SqlScalar::Kind::Integer;
    out.integer = static_cast<std::int64_t>(cell.unsigned_value());
  }
  return out;
}

void set_result(sqlite3_context* context, const SqlScalar& value) noexcept {
  switch (value.kind) {
    case SqlScalar::Kind::Null:
      sqlite3_result_null(context);
      return;
    case SqlScalar::Kind::Integer:
      sqlite3_result_int64(context, value.integer);
      return;
    case SqlScalar::Kind::Real:
      sqlite3_result_double(context, value.real);
      return;
    case SqlScalar::Kind::Text:
      result_text(context, value.text, SQLITE_STATIC);
      return;
  }
}

int bind(sqlite3_stmt* statement, int index, const SqlScalar& value, sqlite3_destructor_type text) noexcept {
  switch (value.kind) {
    case SqlScalar::Kind::Null:
      return sqlite3_bind_null(statement, index);
    case SqlScalar::Kind::Integer:
      return sqlite3_bind_int64(statement, index, value.integer);
    case SqlScalar::Kind::Real:
      return sqlite3_bind_double(statement, index, value.real);
    case SqlScalar::Kind::Text:
      // An empty view may have a null pointer, which SQLite would bind as NULL rather than as an
      // empty text. The literal "" stands in for it and is static, so SQLite needs no copy.
      return sqlite3_bind_text64(statement, index, value.text.empty() ? "" : value.text.data(), value.text.size(),
                                 value.text.empty() ? SQLITE_STATIC : text, SQLITE_UTF8);
  }
  return SQLITE_MISUSE;
}

namespace {

// Integer and Real share a rank, so 1 and 1.0 are told apart by value, not by kind.
int rank(SqlScalar::Kind kind) noexcept {
  switch (kind) {
    case SqlScalar::Kind::Null:
      return 0;
    case SqlScalar::Kind::Integer:
    case SqlScalar::Kind::Real:
      return 1;
    case SqlScalar::Kind::Text:
      break;
  }
  return 2;
}

template <class T>
int order(T a, T b) noexcept {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// An integer against a real, exactly: a double holds every integer it is
// compared with here to within its own precision, so compare as long double.
int order_mixed(std::int64_t a, double b) noexcept {
  return order(static_cast<long double>(a), static_cast<long double>(b));
}

}  // namespace

int compare(const SqlScalar& a, const SqlScalar& b) noexcept {
  // Past this line both values have the same rank, so switching on a.kind is enough: a Null meets
  // only a Null, and a Text only a Text.
  if (const int by_rank = order(rank(a.kind), rank(b.kind)); by_rank != 0) return by_rank;
  switch (a.kind) {
    case SqlScalar::Kind::Null:
      return 0;
    case SqlScalar::Kind::Text:
      // string_view's compare may return any magnitude; ordering it against 0 brings it to -1, 0
      // or 1.
      return order(a.text.compare(b.text), 0);
    case SqlScalar::Kind::Integer:
      return b.kind == SqlScalar::Kind::Integer ? order(a.integer, b.integer) : order_mixed(a.integer, b.real);
    case SqlScalar::Kind::Real:
      break;
  }
  // order_mixed wants the integer first, so a real against an integer swaps the two and negates
  // the result: for 2.5 against 3, order_mixed(3, 2.5) is 1, giving -1.
  return b.kind == SqlScalar::Kind::Real ? order(a.real, b.real) : -order_mixed(b.integer, a.real);
}

}  // namespace tarn_sql::detail
