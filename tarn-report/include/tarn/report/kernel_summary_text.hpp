// The kernel summary for a terminal (summary.txt): a line of totals, then a
// plain-text table, one row per group in summary order, figures rounded for
// reading (readable.hpp): times in a fitting unit, shares in percent. Names
// are shown with control characters escaped. The table walks kSummary
// (kernel_summary_tables.hpp).
//
//   std::cout << tarn_report::summary_table(summary);
#pragma once

#include <string>

#include "tarn/report/kernel_summary.hpp"

namespace tarn_report {

[[nodiscard]] std::string summary_table(const ProfileSummary& summary);

}  // namespace tarn_report
