// The comparison as diff.csv (RFC 4180): one row per kernel with exact
// figures (medians to one decimal, ratios to six), written by walking
// kDiffKernels (diff_tables.hpp).
//
//   files.write("diff.csv", tarn_report::diff_csv(*diff));
#pragma once

#include <string>

#include "tarn/report/card_diff.hpp"

namespace tarn_report {

[[nodiscard]] std::string diff_csv(const CardDiff& diff);

}  // namespace tarn_report
