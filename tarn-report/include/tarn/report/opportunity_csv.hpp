// What would help most as CSV files (RFC 4180) with a header line, each
// written by walking its table's declaration (opportunity_tables.hpp):
// opportunities.csv, one row per group of steps, kernel, operation and kind
// of step; opportunity-tiles.csv, one row per tile; the most saving first.
//
//   files.write("opportunities.csv", tarn_report::opportunities_csv(rows));
#pragma once

#include <string>

#include "tarn/report/opportunity_tables.hpp"

namespace tarn_report {

[[nodiscard]] std::string opportunities_csv(const table::OpportunityRows& rows);
[[nodiscard]] std::string opportunity_tiles_csv(const table::OpportunityRows& rows);

}  // namespace tarn_report
