// The attribution as CSV files (RFC 4180) with a header line, exact cycles
// and shares to six decimals, each written by walking its table's
// declaration (attribution_tables.hpp): attribution.csv, one row per tile;
// syncs.csv, one row per synchronisation; critical-path.csv, one row per
// group, then a row of kind "gaps" for the cycles between the path's steps.
//
//   files.write("syncs.csv", tarn_report::syncs_csv(attribution));
#pragma once

#include <string>

#include "tarn/report/attribution.hpp"

namespace tarn_report {

[[nodiscard]] std::string attribution_csv(const CardAttribution& attribution);
[[nodiscard]] std::string syncs_csv(const CardAttribution& attribution);
[[nodiscard]] std::string critical_path_csv(const CardAttribution& attribution);

}  // namespace tarn_report
