/*
 * Appends one cell's CSV text, chosen by the cell's kind and then by the column's format.
 * append_csv_cell settles nulls, texts and Exact unsigned integers itself and passes the rest
 * here, but those kinds are handled too, so a direct call gives the same text.
 */
#include "table_csv.hpp"

#include <charconv>

#include "tarn/base/error.hpp"
#include "tarn/base/text.hpp"

namespace tarn_report::detail {
namespace {

using table::Cell;
using table::Csv;

// Negative `decimals` selects the shortest form that reads back to the same value: 0.1 is written
// as 0.1, but as 0.100000 with 6.
void append_real(std::string& out, double value, int decimals) {
  char buffer[64];
  const auto result = decimals < 0
                          ? std::to_chars(buffer, buffer + sizeof buffer, value)
                          : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  out.append(buffer, result.ptr);
}

// A missing time base is an error in the table's declaration, not in the data, so it is reported
// as internal.
const TimeBase& time_base_of(const TimeBase* base) {
  if (base == nullptr) tarn::internal_error("a table with times declares no time base");
  return *base;
}

}  // namespace

void append_csv_number(std::string& out, const Cell& cell, Csv csv, const TimeBase* base) {
  switch (cell.kind()) {
    case Cell::Kind::Null:
      return;
    case Cell::Kind::Unsigned:
      if (csv == Csv::Microseconds) {
        append_microseconds(out, cell.unsigned_value(), time_base_of(base));
      } else if (csv == Csv::Hex) {
        out.append("0x");
        tarn::text::append_hex(out, cell.unsigned_value());
      } else {
        tarn::text::append_decimal(out, cell.unsigned_value());
      }
      return;
    case Cell::Kind::Signed: {
      // A signed 64-bit value takes at most 20 characters with its sign.
      char buffer[24];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, cell.signed_value());
      out.append(buffer, result.ptr);
      return;
    }
    case Cell::Kind::Real:
      switch (csv) {
        case Csv::Fixed1:
          return append_real(out, cell.real(), 1);
        case Csv::Fixed6:
          return append_real(out, cell.real(), 6);
        case Csv::TimeDecimals:
          return append_real(out, cell.real(), static_cast<int>(time_base_of(base).decimals));
        // These formats set no decimals for a real, so it leaves the inner switch and is written
        // in the shortest form.
        case Csv::Exact:
        case Csv::Microseconds:
        case Csv::Hex:
          break;
      }
      return append_real(out, cell.real(), -1);
    case Cell::Kind::Boolean:
      out.append(cell.boolean() ? "true" : "false");
      return;
    case Cell::Kind::Text:
      append_csv_field(out, cell.text());
      return;
  }
}

}  // namespace tarn_report::detail
