/*
 * Hands the kernel table's definition and the comparison to the common CSV writer.
 */
#include "tarn/report/diff_csv.hpp"

#include "table_csv.hpp"
#include "tarn/report/diff_tables.hpp"

namespace tarn_report {

std::string diff_csv(const CardDiff& diff) { return detail::table_csv(table::kDiffKernels, diff); }

}  // namespace tarn_report
