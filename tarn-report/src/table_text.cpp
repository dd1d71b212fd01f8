#include "table_text.hpp"

#include "tarn/base/text.hpp"
#include "tarn/report/readable.hpp"
#include "text_safety.hpp"

namespace tarn_report::detail {

using table::Cell;
using table::TextForm;

std::string text_cell(const Cell& cell, TextForm form, const TimeBase* base, std::string_view absent) {
  if (cell.null()) return std::string(absent);
  const std::uint64_t hz = base != nullptr ? base->clock_hz : 0;
  const double value = table::real_value(cell, table::Csv::Exact, base);
  switch (form) {
    case TextForm::Count:
      return readable_count(value);
    case TextForm::Time:
      return readable_time(value, hz);
    case TextForm::TimeChange:
      return readable_time_change(value, hz);
    case TextForm::Share:
      return readable_share(value);
    case TextForm::Hidden:
    case TextForm::Plain:
    case TextForm::Name:
      break;
  }
  std::string out;
  switch (cell.kind()) {
    case Cell::Kind::Unsigned:
      tarn::text::append_decimal(out, cell.unsigned_value());
      break;
    case Cell::Kind::Signed:
      out = std::to_string(cell.signed_value());
      break;
    case Cell::Kind::Real:
      out = std::to_string(cell.real());
      break;
    case Cell::Kind::Boolean:
      out = cell.boolean() ? "true" : "false";
      break;
    case Cell::Kind::Text:
      append_display_text(out, cell.text());
      break;
    case Cell::Kind::Null:
      break;
  }
  return out;
}

}  // namespace tarn_report::detail
