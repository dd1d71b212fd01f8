// The comparison for a terminal (diff.txt): the verdict, the largest
// regressions first with their tiles, improvements, unmatched steps, the
// synchronisations whose wait changed most, and the critical path before
// and after, figures rounded for reading.
//
//   std::cout << tarn_report::diff_text(*diff);
#pragma once

#include <string>

#include "tarn/report/card_diff.hpp"

namespace tarn_report {

[[nodiscard]] std::string diff_text(const CardDiff& diff);

}  // namespace tarn_report
