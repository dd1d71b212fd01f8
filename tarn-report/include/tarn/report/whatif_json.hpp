// A what-if as JSON (whatif.json), in the schema of docs/whatif-format.md:
// exact integers, no rounding; its tables (whatif_tables.hpp) as arrays of
// objects keyed by their columns' names.
//
//   files.write("whatif.json", tarn_report::whatif_json(*what_if));
#pragma once

#include <string>

#include "tarn/report/whatif.hpp"

namespace tarn_report {

inline constexpr unsigned kWhatIfFormatVersion = 1;

[[nodiscard]] std::string whatif_json(const WhatIf& what_if);

}  // namespace tarn_report
