/*
 * Reads a table cell as a double whatever its kind, with flags as 1 or 0, and nulls and texts as
 * 0. Unsigned cells marked Microseconds are converted to time when a time base is given and stay
 * cycles otherwise.
 */
#include "tarn/report/table.hpp"

#include <cmath>

namespace tarn_report::table {

double real_value(const Cell& cell, Csv csv, const TimeBase* base) noexcept {
  switch (cell.kind()) {
    case Cell::Kind::Unsigned:
      if (csv == Csv::Microseconds && base != nullptr) {
        // The ticks are fixed-point: with 3 fraction bits, 20 ticks give 20 / 8 = 2.5. The cast
        // precedes the minus so that an unsigned bit count cannot wrap.
        return std::ldexp(static_cast<double>(time_ticks(cell.unsigned_value(), *base)),
                          -static_cast<int>(base->fraction_bits));
      }
      return static_cast<double>(cell.unsigned_value());
    case Cell::Kind::Signed:
      return static_cast<double>(cell.signed_value());
    case Cell::Kind::Real:
      return cell.real();
    case Cell::Kind::Boolean:
      return cell.boolean() ? 1.0 : 0.0;
    case Cell::Kind::Null:
    case Cell::Kind::Text:
      break;
  }
  return 0.0;
}

}  // namespace tarn_report::table
