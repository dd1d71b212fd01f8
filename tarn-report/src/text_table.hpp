// Plain-text tables for a terminal: every cell padded to its column's
// width, text to the left, numbers to the right, two blanks between
// columns, a rule under the titles. Cells are shown as given: callers pass
// them through append_display_text first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarn_report::detail {

struct Column {
  std::string_view title;
  bool numeric;
};

[[nodiscard]] std::string layout_table(const std::vector<Column>& columns,
                                       const std::vector<std::vector<std::string>>& rows);

}  // namespace tarn_report::detail
