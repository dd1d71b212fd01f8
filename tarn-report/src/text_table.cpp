#include "text_table.hpp"

#include <algorithm>

#include "text_safety.hpp"

namespace tarn_report::detail {

std::string layout_table(const std::vector<Column>& columns, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) widths[c] = display_width(columns[c].title);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < columns.size(); ++c) widths[c] = std::max(widths[c], display_width(row[c]));
  }
  std::string out;
  const auto line = [&](const auto& cell_of) {
    std::string text;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::string_view cell = cell_of(c);
      const std::size_t pad = widths[c] - display_width(cell);
      if (c > 0) text.append(2, ' ');
      if (columns[c].numeric) text.append(pad, ' ');
      text.append(cell);
      if (!columns[c].numeric) text.append(pad, ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out.append(text);
    out.push_back('\n');
  };
  line([&](std::size_t c) { return columns[c].title; });
  std::string rule;
  line([&](std::size_t c) {
    rule.assign(widths[c], '-');
    return std::string_view(rule);
  });
  for (const auto& row : rows) line([&](std::size_t c) { return std::string_view(row[c]); });
  return out;
}

}  // namespace tarn_report::detail
