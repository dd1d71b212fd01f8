// The kernel summary as CSV (summary.csv, RFC 4180) with a header line: the
// rows of the terminal table, cycles and microseconds in separate columns,
// written by walking kSummary (kernel_summary_tables.hpp).
//
//   files.write("summary.csv", tarn_report::summary_csv(summary));
#pragma once

#include <string>

#include "tarn/report/kernel_summary.hpp"

namespace tarn_report {

[[nodiscard]] std::string summary_csv(const ProfileSummary& summary);

}  // namespace tarn_report
