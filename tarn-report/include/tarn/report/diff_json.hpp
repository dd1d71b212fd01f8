// The whole comparison as JSON (diff.json), in the schema of
// docs/diff-format.md: exact integers, no rounding.
//
//   files.write("diff.json", tarn_report::diff_json(*diff));
#pragma once

#include <string>

#include "tarn/report/card_diff.hpp"

namespace tarn_report {

inline constexpr unsigned kDiffFormatVersion = 1;

[[nodiscard]] std::string diff_json(const CardDiff& diff);

}  // namespace tarn_report
