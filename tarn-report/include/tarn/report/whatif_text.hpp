// A what-if for a terminal (whatif.txt): the predicted run against the
// measured one, the model's residual said plainly where the replay without
// a change does not give back the measured run, the synchronisations whose
// gating tile the change moves, the tiles whose span changes most, the
// critical path after the change; and, against a run measured after the
// change, how far the prediction held. Figures rounded for reading; the
// tables walk their declarations (whatif_tables.hpp) and whatif.json holds
// every row.
//
//   std::cout << tarn_report::whatif_text(*what_if);
#pragma once

#include <string>

#include "tarn/report/whatif.hpp"

namespace tarn_report {

[[nodiscard]] std::string whatif_text(const WhatIf& what_if);

// Its opening paragraphs alone, before the tables: what the command prints.
[[nodiscard]] std::string whatif_summary(const WhatIf& what_if);

}  // namespace tarn_report
