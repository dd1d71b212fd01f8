// A report table's cell as SQLite holds it, for the virtual tables (a
// result) and the export (a bound parameter): the same value either way.
// Numbers and flags are INTEGER, a Real column's numbers REAL (a
// microseconds column's whole cycles as their time, as the CSV file's
// value), texts TEXT. An unsigned value above 2^63 - 1 becomes REAL, the
// nearest SQLite can hold.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string_view>

#include "tarn/report/table.hpp"
#include "tarn/report/timeline.hpp"

namespace tarn_sql::detail {

// A cell's SQL value. Texts are views of the record (or of the program).
struct SqlScalar {
  enum class Kind : std::uint8_t { Null, Integer, Real, Text };
  Kind kind{Kind::Null};
  std::int64_t integer{};
  double real{};
  std::string_view text;
};

[[nodiscard]] SqlScalar sql_scalar(const tarn_report::table::Cell& cell, tarn_report::table::Type type,
                                   tarn_report::table::Csv csv, const tarn_report::TimeBase* base) noexcept;

// The value as a virtual table's column: texts as static (the record
// outlives every statement that reads it).
void set_result(sqlite3_context* context, const SqlScalar& value) noexcept;

// The value bound to parameter `index`, a text copied by SQLite unless
// `text` is SQLITE_STATIC (for a text that outlives the statement's use);
// SQLite's result code.
[[nodiscard]] int bind(sqlite3_stmt* statement, int index, const SqlScalar& value,
                       sqlite3_destructor_type text = SQLITE_TRANSIENT) noexcept;

// -1, 0 or 1 as SQLite orders two values of one column (NULL first, then
// numbers, then texts by their bytes).
[[nodiscard]] int compare(const SqlScalar& a, const SqlScalar& b) noexcept;

}  // namespace tarn_sql::detail
